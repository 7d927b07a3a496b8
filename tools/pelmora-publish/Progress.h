#pragma once

#include <QElapsedTimer>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cstdio>

// Tells an operator how far a long run has come: files and bytes done, the rate and
// the time left. On a terminal one line is redrawn in place a few times a second; into
// a pipe or a log, a plain line is written every `interval` milliseconds (0: none),
// so a log shows the run moving without filling up.
//
// Workers on any thread add what they finished; only the thread that calls tick()
// and finish() writes.
class Progress {
public:
    Progress(const QString &activity, int totalFiles, qint64 totalBytes, int intervalMs, std::FILE *out);

    // Bytes of the current files, as they are read.
    void addBytes(qint64 bytes) { bytes_.fetch_add(bytes, std::memory_order_relaxed); }
    void addFile() { files_.fetch_add(1, std::memory_order_relaxed); }
    // Every file is read this many times, each pass adding its bytes and the file
    // again: the line still counts the files and bytes given at construction, so an
    // operator sees the client's own figures.
    void setPasses(int passes) { passes_ = std::max(1, passes); }

    // Writes a line if one is due.
    void tick();
    // Ends the redrawn line, if there is one.
    void finish();

    QString line() const;

private:
    QString activity;
    int totalFiles;
    qint64 totalBytes;
    int intervalMs;
    std::FILE *out;
    bool terminal;
    int passes_ = 1;
    std::atomic<int> files_{0};
    std::atomic<qint64> bytes_{0};
    QElapsedTimer clock;
    qint64 lastWrite = -1;
    int lastWidth = 0;
};
