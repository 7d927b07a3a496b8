"""The envelope that wraps request and answer bodies of the authentication and API endpoints.

    "VLX" | kind byte | hex text of ( key[32] | scrambled stream[n] | check[4] )

stream   = zlib stream (level 6, no length prefix) of the Base64 text of the data;
           nothing at all for empty data
scrambled = stream XOR key, the 32-byte key repeated
key      = MD5(decimal r2) + MD5(decimal r1) for two draws r1, r2 in 0..32767
check    = first 4 bytes of MD5(key | scrambled)

The key is part of the message: the envelope detects damage, it hides nothing.
"""

import base64
import hashlib
import random
import re
import zlib

TAG = b"VLX"
KEY_SIZE = 32
CHECK_SIZE = 4
LEVEL = 6
# Bound on what one envelope may inflate to: a few hundred bytes of hostile stream
# could otherwise expand into gigabytes.
MAX_TEXT = 8 * 1024 * 1024

_NON_HEX = re.compile(rb"[^0-9A-Fa-f]")
_NON_BASE64 = re.compile(rb"[^A-Za-z0-9+/]")
_draws = random.SystemRandom()


class EnvelopeError(ValueError):
    """The body is not an intact envelope, or carries more than the bound."""


def _md5(data):
    return hashlib.md5(data).digest()


def _xor(data, key):
    if not data:
        return b""
    # Whole-number XOR keeps this fast for large bodies; a per-byte loop is not.
    pad = (key * (len(data) // len(key) + 1))[:len(data)]
    return (int.from_bytes(data, "little") ^ int.from_bytes(pad, "little")).to_bytes(len(data), "little")


def encode(data, kind="06", r1=None, r2=None):
    """The envelope of `data` (bytes); `kind` is one byte as two hex digits."""
    if r1 is None:
        r1 = _draws.randrange(32768)
    if r2 is None:
        r2 = _draws.randrange(32768)
    kind_byte = int(kind, 16)
    if not 0 <= kind_byte <= 0xFF:
        raise ValueError("kind is one byte")
    key = _md5(str(r2).encode("ascii")) + _md5(str(r1).encode("ascii"))
    text = base64.b64encode(data)
    stream = zlib.compress(text, LEVEL) if text else b""
    inner = key + _xor(stream, key)
    inner += _md5(inner)[:CHECK_SIZE]
    return TAG + bytes([kind_byte]) + inner.hex().encode("ascii")


def _hex_from_end(body):
    digits = _NON_HEX.sub(b"", body)
    if len(digits) % 2:
        # Pairs are counted from the end: an odd first digit is a byte by itself.
        digits = b"0" + digits
    return bytes.fromhex(digits.decode("ascii"))


def _lenient_base64(text):
    kept = _NON_BASE64.sub(b"", text)
    kept = kept[:len(kept) - len(kept) % 4] if len(kept) % 4 == 1 else kept
    return base64.b64decode(kept + b"=" * (-len(kept) % 4))


def decode(body, max_text=MAX_TEXT):
    """The data carried by `body`.

    Raises EnvelopeError when the check does not match or the stream does not inflate
    (or inflates beyond `max_text`). Like the launcher, it reads neither tag nor kind:
    they hold no hex digit and drop out with everything else that is not one.
    """
    inner = _hex_from_end(body)
    split = max(len(inner) - CHECK_SIZE, 0)
    rest, check = inner[:split], inner[split:]
    if _md5(rest)[:CHECK_SIZE] != check:
        raise EnvelopeError("check does not match")
    key, scrambled = rest[:KEY_SIZE], rest[KEY_SIZE:]
    if not scrambled:
        return b""
    inflater = zlib.decompressobj()
    try:
        text = inflater.decompress(_xor(scrambled, key), max_text)
    except zlib.error as error:
        raise EnvelopeError("stream does not inflate: %s" % error) from None
    if inflater.unconsumed_tail:
        raise EnvelopeError("stream inflates to more than %d bytes" % max_text)
    if not inflater.eof:
        raise EnvelopeError("stream is cut short")
    return _lenient_base64(text)


def kind_of(body):
    """The kind byte as two hex digits, or None when the body does not start with the tag."""
    if len(body) >= 4 and body[:3] == TAG:
        return "%02x" % body[3]
    return None
