#pragma once

#include <QString>
#include <QtGlobal>

// The log that code running inside the test process writes beside the test executable
// (Log::filePath()). Each test binary has a folder of its own, so it holds only that
// binary's lines, but those of every earlier case and run too: compare counts before
// and after, or read from a size taken at the start of a case.
struct LogFile {
    // The log from byte `from` on, decoded as UTF-8; empty when there is no log yet.
    static QString text(qint64 from = 0);
    // How often `text` stands in the whole log.
    static int count(const QString &text);
    // The log's size in bytes now (0 when there is none), a mark for text().
    static qint64 size();
};
