/*
 * Launches a program through the shell and folds the shell's range of success values into one
 * constant.
 */
#include "handover/ProcessStarter.h"

#include "core/Log.h"
#include "platform/ShellExecute.h"

#include <QDir>
#include <QFileInfo>

int startProcess(const QString &path, const QStringList &argumentList)
{
    const QString workingDirectory = QDir::toNativeSeparators(QFileInfo(path).absolutePath());
    const QString parameters = argumentList.join(QLatin1Char(' '));
    const int result = shellExecute(QDir::toNativeSeparators(path), parameters, workingDirectory);
    // The shell signals success by any value above 32: 42 becomes ProcessStarted, while 2 is
    // logged and returned.
    if (result > 32)
        return ProcessStarted;
    Log() << QStringLiteral("Не удалось запустить приложение %1. Ошибка %2").arg(path, QString::number(result));
    return result;
}
