#include "core/Log.h"

#include "core/AppInfo.h"
#include "platform/AppendFile.h"
#include "platform/BinaryOutput.h"

#include <QDateTime>
#include <QFile>
#include <QTextCodec>

#include <cstdio>

Log::Log() : line(new Line) {}

Log::Log(const Log &other) : line(other.line)
{
    ++line->refs;
}

Log::~Log()
{
    if (--line->refs == 0) {
        write(line->text);
        delete line;
    }
}

void Log::append(const QString &piece)
{
    if (!line->text.isEmpty())
        line->text += QLatin1Char(' ');
    line->text += piece;
}

Log &Log::operator<<(const char *utf8Text)
{
    append(QString::fromUtf8(utf8Text));
    return *this;
}

Log &Log::operator<<(const QString &text)
{
    append(text);
    return *this;
}

Log &Log::operator<<(qint32 number)
{
    append(QString::number(number));
    return *this;
}

Log &Log::operator<<(quint32 number)
{
    append(QString::number(number));
    return *this;
}

QString Log::filePath()
{
    static const QString path = AppInfo::appFilePath(QString::fromLatin1(fileName));
    return path;
}

QString Log::olderFilePath()
{
    static const QString path = AppInfo::appFilePath(QString::fromLatin1(olderFileName));
    return path;
}

void Log::write(const QString &text)
{
    static QTextCodec *const codec = QTextCodec::codecForName(stderrCodec);
    const QString stamped = QDateTime::currentDateTime().toString(QString::fromLatin1(timeStampFormat)) + text;

    // The echo's lines end with "\n" alone on every system; Windows' C runtime would
    // write "\r\n" for it in the text mode it opens the standard streams in.
    static const bool binary = BinaryOutput::makeBinary(stderr);
    Q_UNUSED(binary)
    QFile err;
    if (err.open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        QByteArray echo = codec ? codec->fromUnicode(stamped) : stamped.toLocal8Bit();
        echo += '\n';
        err.write(echo);
        err.close();
    }

    // Opened and closed for every line, and written in one append, so the file is
    // whole up to the last line even if the process dies right after, and lines of
    // two launchers sharing the folder never cut into each other. Every activation of
    // a running launcher adds a line, so without a bound the file would grow for ever.
    QByteArray bytes = stamped.toUtf8();
    bytes += "\r\n";
    AppendFile::appendBounded(filePath(), bytes, rotateBytes, olderFilePath());
}
