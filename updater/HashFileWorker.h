#pragma once

#include <QObject>
#include <QRunnable>
#include <QString>

// Fingerprints one game file on a pool thread: its MD5, its file version and its
// modification time, as three URL query items
//   hash[<name>]=<md5 hex | 0>&ver[<name>]=<version | 0>&ctime[<name>]=<seconds | 0>
// (keys and values percent-encoded). A missing file gives "0" for all three; a file
// that exists but cannot be read still gets its version and time. The name is the
// path relative to the launcher's folder, exactly as configured.
//
// Made on the GUI thread, run and deleted by the pool. It touches nothing but its own
// file and strings (no log, no GUI-thread objects); the result reaches the pool's
// finished() slot by queued delivery.
class HashFileWorker : public QObject, public QRunnable {
    Q_OBJECT
public:
    // Sent when the modification time exists but cannot be told as unsigned 32-bit
    // seconds since 1970 (the receiving side's field).
    static constexpr char timeNotAvailable[] = "4294967295";

    explicit HashFileWorker(const QString &fileName);

    void run() override;

signals:
    void finished(const QString &query);

private:
    const QString fileName;
};
