/*
 * Turns counters that worker threads add to into one progress line. tick, called repeatedly by one
 * thread, decides whether a line is due and writes what line() builds from the counters and the
 * clock started in the constructor; finish clears the redrawn line at the end.
 */
#include "Progress.h"

#include "Terminal.h"

namespace {

constexpr int redrawMs = 250;
constexpr double mebibyte = 1024.0 * 1024.0;

// Minutes and seconds, with hours from 3600 up: 125 gives 2:05 and 3725 gives 1:02:05.
QString duration(qint64 seconds)
{
    if (seconds >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(seconds / 3600)
            .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

Progress::Progress(const QString &activity, int totalFiles, qint64 totalBytes, int intervalMs, std::FILE *out)
    : activity(activity), totalFiles(totalFiles), totalBytes(totalBytes), intervalMs(intervalMs), out(out),
      terminal(isTerminal(out))
{
    clock.start();
}

QString Progress::line() const
{
    // Two passes over 10 MiB add 20 MiB, so the sum is divided by passes_ to stay comparable with
    // totalBytes.
    const qint64 done = bytes_.load(std::memory_order_relaxed) / passes_;
    const double seconds = clock.elapsed() / 1000.0;
    // The first moments give no honest rate.
    const double rate = seconds >= 0.5 ? done / seconds : 0.0;
    QString text = QStringLiteral("%1: %2/%3 files, %4/%5 MiB")
                       .arg(activity)
                       .arg(files_.load(std::memory_order_relaxed) / passes_)
                       .arg(totalFiles)
                       .arg(done / mebibyte, 0, 'f', 1)
                       .arg(totalBytes / mebibyte, 0, 'f', 1);
    if (rate > 0) {
        text += QStringLiteral(", %1 MiB/s").arg(rate / mebibyte, 0, 'f', 1);
        text += QStringLiteral(", %1 left").arg(duration(qint64((totalBytes - done) / rate + 0.5)));
    }
    return text;
}

void Progress::tick()
{
    const qint64 now = clock.elapsed();
    const int every = terminal ? redrawMs : intervalMs;
    // lastWrite is -1 until something is written, so the first line also waits a full interval:
    // with 5000 ms nothing comes out before the fifth second.
    if (every <= 0 || (lastWrite >= 0 && now - lastWrite < every) || (lastWrite < 0 && now < every))
        return;
    lastWrite = now;
    const QByteArray text = line().toUtf8();
    if (terminal) {
        // Back to the start of the line and clear what a longer line left behind.
        std::fprintf(out, "\r%s\033[K", text.constData());
        lastWidth = text.size();
    } else {
        std::fprintf(out, "%s\n", text.constData());
    }
    std::fflush(out);
}

void Progress::finish()
{
    // lastWidth serves as the mark that a line stands on the terminal; zeroing it makes a second
    // call do nothing.
    if (terminal && lastWidth > 0) {
        std::fputs("\r\033[K", out);
        std::fflush(out);
        lastWidth = 0;
    }
}
