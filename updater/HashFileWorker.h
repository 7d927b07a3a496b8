#pragma once

#include <QObject>
#include <QRunnable>
#include <QString>

#include <atomic>

class QFile;

// Fingerprints one game file on a pool thread: its MD5, its file version and its
// modification time, as three URL query items
//   hash[<name>]=<md5 hex | 0>&ver[<name>]=<version | 0>&ctime[<name>]=<seconds | 0>
// (keys and values percent-encoded). A missing file gives "0" for all three; a file
// that exists but cannot be read still gets its version and time. The name is the
// path relative to the launcher's folder, exactly as configured.
//
// The name comes from the configuration and is read as an attacker would write it: a
// name the update list's path rule refuses (absolute, climbing with ".."), and one
// that leads out of the folder through a link, count as missing files. Only regular
// files are opened; anything else found there (a folder, a pipe, a device) gets its
// time, version "0.0.0.0" and hash "0", as does a file bigger than maxHashedBytes.
//
// Made on the GUI thread, run and deleted by the pool. It touches nothing but its own
// file and strings (no log, no GUI-thread objects); the pool takes the result from
// finished() by queued delivery.
class HashFileWorker : public QObject, public QRunnable {
    Q_OBJECT
public:
    // Sent when the modification time exists but cannot be told as unsigned 32-bit
    // seconds since 1970 (the receiving side's field).
    static constexpr char timeNotAvailable[] = "4294967295";
    // Far beyond any file the list is meant for (launchers, libraries): reading more
    // would only keep a core busy.
    static constexpr qint64 maxHashedBytes = qint64(16) * 1024 * 1024 * 1024;

    // `cancelled`, when given, is watched while reading: once it is set the worker
    // stops at once and sends nothing.
    explicit HashFileWorker(const QString &fileName, const std::atomic<bool> *cancelled = nullptr);

    void run() override;

signals:
    void finished(const QString &query);

private:
    // The MD5 of the open file as 32 hex digits; "0" when it cannot be read whole or
    // is too big, null when cancelled.
    QString digestOf(QFile &file) const;

    const QString fileName;
    const std::atomic<bool> *const cancelled;
};
