#include "platform/ShellExecute.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

// No shell is involved: the parameter text is split at spaces, as the Windows shell
// splits an unquoted command line, and handed to the program as its arguments, so
// nothing in it can run a command. The program runs detached in its own session.

namespace {
constexpr int Started = 42; // any value above 32
constexpr int FileNotFound = 2;
constexpr int PathNotFound = 3;
constexpr int AccessDenied = 5;
constexpr int BadFormat = 11;
} // namespace

int shellExecute(const QString &file, const QString &parameters, const QString &workingDirectory)
{
    const QFileInfo program(file);
    if (!program.exists())
        return program.dir().exists() ? FileNotFound : PathNotFound;
    if (program.isDir() || !program.isExecutable())
        return AccessDenied;

    const QStringList arguments = parameters.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (!QProcess::startDetached(program.absoluteFilePath(), arguments, workingDirectory))
        return BadFormat; // it exists and may be run, so the system refused what is in it
    return Started;
}
