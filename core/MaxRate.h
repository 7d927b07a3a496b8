#pragma once

#include <QString>
#include <QtGlobal>

// The player's cap on the download rate, so that an update leaves room on a home link:
// the switch "-maxrate=<KiB/s>", else the line "maxrate" in the launcher's per-user
// settings store (Settings::maxRateKey), else no cap. A value is a whole number of KiB/s
// (1024 bytes a second) from 1 to largestKibPerSecond, in decimal digits alone: no
// sign, blank, unit, fraction or leading zero. A value that is not is ignored with a log
// line, as if it had not been given, so a bad switch leaves the setting in force.
namespace MaxRate {

// Over 8 Gbit/s: no home link needs a cap above it, and no product overflows.
inline constexpr qint64 largestKibPerSecond = 1024 * 1024;
inline constexpr qint64 bytesPerKib = 1024;
// How much of a refused value the log quotes: the text is the player's or anyone's
// who can write the command line or the store.
inline constexpr int maxQuotedChars = 32;

// The cap `text` asks for in KiB/s; 0 when it is not a value as above.
qint64 parse(const QString &text);

// The cap in KiB/s that the switch or the setting asks for, 0 for none. Logs each value
// it refuses and, once per call, the cap it chose: call it once per run.
qint64 chosen();

} // namespace MaxRate
