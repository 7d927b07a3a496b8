#include "support/SampleGame.h"

#include <QDir>
#include <QFile>

QStringList SampleGame::starts(const QString &folder)
{
    // The game appends "<time> <arguments>" to this file in its own folder.
    QFile record(QDir(folder).filePath(QStringLiteral("game-started.txt")));
    if (!record.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(record.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (QString &line : lines)
        line = line.section(QLatin1Char(' '), 1);
    return lines;
}
