/*
 * Starts a new xdotool process for each command and blocks until it ends; success takes exit code
 * 0 within the time limit.
 */
#include "support/XDoTool.h"

#include <QProcess>

namespace {
constexpr int timeoutMs = 15000;
} // namespace

QString XDoTool::output(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    // The wait also returns false when xdotool cannot be started, so a missing program gives null
    // too.
    if (!process.waitForFinished(timeoutMs) || process.exitCode() != 0)
        return QString();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

bool XDoTool::run(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    return process.waitForFinished(timeoutMs) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}
