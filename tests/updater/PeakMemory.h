#pragma once

#include <QFile>
#include <QRegularExpression>

// The process's resident memory as the kernel counts it (Linux /proc), for tests that
// show that work on big data does not hold it whole. Sizes in bytes; -1 when unknown.
namespace PeakMemory {

// `process`: "self" or a process id of this user.
inline qint64 statusField(const char *name, const QString &process = QStringLiteral("self"))
{
    QFile status(QStringLiteral("/proc/%1/status").arg(process));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QString text = QString::fromLatin1(status.readAll());
    const QRegularExpression field(QLatin1String("^") + QLatin1String(name) + QLatin1String(":\\s*(\\d+) kB"),
                                   QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = field.match(text);
    return match.hasMatch() ? match.captured(1).toLongLong() * 1024 : -1;
}

// Restarts the peak at the present resident size; false when the kernel refuses.
inline bool resetPeak()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1 && clearRefs.flush();
}

// False in a sanitizer build, whose allocator bookkeeping (quarantine, shadow memory)
// swamps what the code under test holds.
inline bool meaningful()
{
#ifdef PELMORA_SANITIZED_BUILD
    return false;
#else
    return true;
#endif
}

inline qint64 resident()
{
    return statusField("VmRSS");
}
inline qint64 peak()
{
    return statusField("VmHWM");
}
// The peak of another process that is still running (a child that has not been reaped).
inline qint64 peakOf(qint64 pid)
{
    return statusField("VmHWM", QString::number(pid));
}

} // namespace PeakMemory
