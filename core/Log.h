#pragma once

#include <QString>

// One diagnostic line: `Log() << "piece" << value;`
//
// Pieces are joined with single spaces (a space goes in front of every piece once
// the line is non-empty, so an empty piece after text still adds one). When the last
// copy of a Log goes away, the line gets a local time stamp and is appended to
// "pelmora.log" beside the executable (UTF-8, CR LF) and echoed to standard error
// (Windows-1251, LF). Logging never fails the caller: a line that cannot be written
// is lost.
//
// The file is bounded: a line that finds it at rotateBytes or more first moves it to
// "pelmora.old.log" (in place of the one before) and starts a new one, so at most
// about twice the bound stays on disk, and the newest lines are always in the file of
// the log's own name. Of two launchers that find it full at once only one moves it.
class Log {
public:
    static constexpr char fileName[] = "pelmora.log";
    static constexpr char timeStampFormat[] = "yy.MM.dd hh:mm:ss.zzz - ";
    static constexpr char stderrCodec[] = "Windows-1251";
    // Keeps the .log ending, so that it opens like the log itself (on Windows the
    // ending says which program opens it).
    static constexpr char olderFileName[] = "pelmora.old.log";
    static constexpr qint64 rotateBytes = 4 * 1024 * 1024;

    Log();
    Log(const Log &other); // shares the line
    Log &operator=(const Log &) = delete;
    ~Log();

    Log &operator<<(const char *utf8Text);
    Log &operator<<(const QString &text);
    Log &operator<<(qint32 number);
    Log &operator<<(quint32 number);

    // Where the lines go: the executable's directory, whatever the working directory.
    static QString filePath();
    static QString olderFilePath();

private:
    struct Line {
        int refs = 1;
        QString text;
    };

    void append(const QString &piece);
    static void write(const QString &text);

    Line *line;
};
