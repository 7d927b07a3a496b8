#!/usr/bin/env python3
"""A second, independent implementation of the payload envelope, for cross-checks.

    payload_reference.py encode KIND R1 R2   data on stdin -> envelope on stdout
    payload_reference.py decode              envelope on stdin -> data on stdout;
                                             exit status 1 when the check does not match
    payload_reference.py vectors             the fixed vectors of tst_payload.cpp as C++ rows

Standard library only, and written from the envelope's description rather than from
the C++ code, so the two can only agree by both being right.
"""

import base64
import hashlib
import sys
import zlib

HEX_DIGITS = b"0123456789abcdefABCDEF"
NOT_HEX = bytes(c for c in range(256) if c not in HEX_DIGITS)
BASE64_ALPHABET = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")


def md5(data):
    return hashlib.md5(data).digest()


def xor_with_key(stream, key):
    # One big-integer XOR: a byte loop would take seconds for a few megabytes.
    if not stream:
        return b""
    repeated = (key * (len(stream) // len(key) + 1))[:len(stream)]
    mixed = int.from_bytes(stream, "big") ^ int.from_bytes(repeated, "big")
    return mixed.to_bytes(len(stream), "big")


def encode(data, kind, r1, r2):
    key = md5(str(r2).encode()) + md5(str(r1).encode())
    text = base64.b64encode(data)
    stream = zlib.compress(text, 6) if text else b""
    record = key + xor_with_key(stream, key)
    record += md5(record)[:4]
    return b"VLX" + bytes([int(kind, 16)]) + record.hex().encode()


def read_hex_from_end(body):
    digits = body.translate(None, NOT_HEX)
    # Pairs count from the end: a lone first digit is a byte of its own.
    if len(digits) % 2:
        digits = b"0" + digits
    return bytes.fromhex(digits.decode())


def lenient_base64(text):
    kept = bytes(c for c in text if c in BASE64_ALPHABET)
    if len(kept) % 4 == 1:  # six bits make no byte
        kept = kept[:-1]
    return base64.b64decode(kept + b"=" * (-len(kept) % 4))


class CheckMismatch(Exception):
    pass


def decode(body):
    record = read_hex_from_end(body)
    split = max(len(record) - 4, 0)
    remainder, check = record[:split], record[split:]
    if md5(remainder)[:4] != check:
        raise CheckMismatch()
    key, scrambled = remainder[:32], remainder[32:]
    if not scrambled:
        return b""
    try:
        text = zlib.decompress(xor_with_key(scrambled, key))
    except zlib.error:
        return b""
    return lenient_base64(text)


# name, data, C++ expression of the data, kind, r1, r2
VECTORS = [
    ("empty data", b"", 'QByteArray()', "06", 0, 0),
    ("short text", b"hello", 'QByteArray("hello")', "06", 1, 2),
    ("Cyrillic text", "Привет, мир!".encode(), 'QByteArray("Привет, мир!")', "01", 32767, 12345),
    ("authentication request",
     b'{"login":"user","password":"5f4dcc3b5aa765d61d8327deb882cf99"}',
     'QByteArray(R"({"login":"user","password":"5f4dcc3b5aa765d61d8327deb882cf99"})")', "06", 4242, 17),
    ("every byte value", bytes(range(256)), 'everyByteValue()', "ff", 100, 32767),
]


def cpp_byte_literal(envelope):
    """QByteArrayLiteral of the envelope, the kind byte escaped, the hex text in lines."""
    head = 'QByteArrayLiteral("VLX\\x%02x"' % envelope[3]
    hex_text = envelope[4:].decode()
    lines = [hex_text[i:i + 80] for i in range(0, len(hex_text), 80)]
    return head + "".join('\n        "%s"' % line for line in lines) + ")"


def print_vectors():
    for name, data, expression, kind, r1, r2 in VECTORS:
        envelope = encode(data, kind, r1, r2)
        assert decode(envelope) == data
        print('QTest::newRow("%s")\n    << %s\n    << QByteArray("%s") << %d << %d\n    << %s;'
              % (name, expression, kind, r1, r2, cpp_byte_literal(envelope)))


def main(argv):
    if len(argv) == 5 and argv[1] == "encode":
        sys.stdout.buffer.write(encode(sys.stdin.buffer.read(), argv[2], int(argv[3]), int(argv[4])))
        return 0
    if len(argv) == 2 and argv[1] == "decode":
        try:
            sys.stdout.buffer.write(decode(sys.stdin.buffer.read()))
        except CheckMismatch:
            sys.stderr.write("check mismatch\n")
            return 1
        return 0
    if len(argv) == 2 and argv[1] == "vectors":
        print_vectors()
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
