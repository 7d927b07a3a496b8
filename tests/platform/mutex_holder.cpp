// Holds a named mutex for the mutex tests, as another process would.
//   mutex_holder <name> [spawn]
// Prints "owned" or "held" on a line, then, with "spawn", starts a long-lived child
// process and prints its pid, and waits until standard input closes.
#include "platform/NamedMutex.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    NamedMutex mutex(args.value(0));
    QTextStream out(stdout);
    out << (mutex.create() == NamedMutex::CreateResult::Created ? "owned" : "held") << Qt::endl;
    if (args.value(1) == QLatin1String("spawn")) {
        qint64 pid = 0;
        QProcess::startDetached(QStringLiteral("sleep"), {QStringLiteral("60")}, QString(), &pid);
        out << pid << Qt::endl;
    }
    QFile in;
    in.open(stdin, QIODevice::ReadOnly);
    in.readAll();
    return 0;
}
