#pragma once

#include <QtGlobal>

// What one answer of each kind may cost at most, in time and memory (see UrlReq's
// limits). The manifests' bounds are also what pelmora-publish and its `verify` hold a
// publication to, since a launcher refuses anything beyond them. The sizes are far above anything a real server sends, so they only ever
// stop a broken or hostile one; the times leave a slow line minutes for what is
// small, and a download as long as it keeps moving.
namespace RequestLimits {

inline constexpr qint64 kib = 1024;
inline constexpr qint64 mib = 1024 * kib;

// The ".hash" manifest: one digest.
inline constexpr qint64 hashFileBytes = 64 * kib;
inline constexpr int hashFileMs = 60000;

// The ".sig" of a signed profile: about 250 bytes. It arrives within the ".hash"
// manifest's bound and is refused beyond this one; the publisher writes within it.
inline constexpr qint64 signatureFileBytes = 1 * kib;

// The ".list" manifest: about a hundred bytes a file, for tens of thousands of files.
inline constexpr qint64 listFileBytes = 32 * mib;
inline constexpr int listFileMs = 300000;

// The authentication endpoint's answer: a small JSON object in an envelope.
inline constexpr qint64 authAnswerBytes = 1 * mib;
inline constexpr int authAnswerMs = 60000;

// A captcha picture.
inline constexpr qint64 captchaBytes = 2 * mib;
inline constexpr int captchaMs = 60000;

// The status endpoint's answer, of which only the status is read.
inline constexpr qint64 statusAnswerBytes = 64 * kib;
inline constexpr int statusAnswerMs = 30000;

// A client file download has no overall limit (files are as big as the list says) but
// must bring this much a second on average over each window of its time-out: fewer
// bytes than that in a window are a stall, however regularly they come.
inline constexpr qint64 downloadMinimumBytesPerSecond = 1 * kib;

} // namespace RequestLimits
