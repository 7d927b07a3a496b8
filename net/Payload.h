#pragma once

#include <QByteArray>

// The envelope of every body exchanged with the authentication and API endpoints:
//
//   "VLX", one kind byte, then lower-case hex text of
//   key (32 bytes) | scrambled stream (n bytes) | check (4 bytes)
//
// The stream is the zlib stream (level 6, no length prefix) of the Base64 text of the
// data, XORed byte by byte with the key repeated; it is empty for empty data. The key
// is MD5(decimal r2) followed by MD5(decimal r1) for two draws r1, r2 in 0..32767.
// The check is the first 4 bytes of MD5(key | scrambled stream). The key travels in the
// message, so the envelope detects damage but hides nothing.
//
// Both functions belong to the GUI thread: the key comes from the process's standard
// pseudo-random generator, which keeps its state per thread and is seeded there.

// The envelope of `data`. `kind` is one byte as two hex digits ("06", "01"); text
// that is not one byte in hex gives the byte 0. Never fails.
QByteArray encodePayload(const QByteArray &data, const QByteArray &kind);

// encodePayload with the two draws given instead of taken from the generator, so an
// envelope can be reproduced exactly.
QByteArray encodePayloadWithDraws(const QByteArray &data, const QByteArray &kind, int r1, int r2);

// The data carried by `body`. Hex digits of either case are read in pairs counted from
// the end; everything else (the tag, the kind byte, white space) is skipped, so
// neither tag nor kind is checked. Returns empty when the check does not match (and
// logs "crypt: не удалось раскодировать данные!"), when the stream does not inflate
// or is missing (no log line), when it would inflate beyond 16 MiB of text, and for an
// envelope of empty data. Never throws.
QByteArray decodePayload(const QByteArray &body);
