// The sample game launcher: appends one line to "game-started.txt" in its working
// directory with its arguments, so a test or a person can see how it was started.

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QFile record(QDir::current().filePath(QStringLiteral("game-started.txt")));
    if (!record.open(QIODevice::WriteOnly | QIODevice::Append))
        return 1;
    const QString line = QDateTime::currentDateTime().toString(Qt::ISODate) + QLatin1Char(' ') +
                         app.arguments().mid(1).join(QLatin1Char('|')) + QLatin1Char('\n');
    record.write(line.toUtf8());
    return 0;
}
