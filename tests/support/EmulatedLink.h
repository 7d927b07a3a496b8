#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

// A player's link in front of a server on 127.0.0.1: tools/link-emulator as a real
// process (`program`, started with python3), forwarding to `target` with `options`
// (its delay, rate, cuts, stalls). It stops when destroyed, and by itself should a
// test leave it behind.
class EmulatedLink {
public:
    EmulatedLink(const QString &program, const QUrl &target, const QStringList &options);
    ~EmulatedLink();
    EmulatedLink(const EmulatedLink &) = delete;
    EmulatedLink &operator=(const EmulatedLink &) = delete;

    // `target` as reached through the link: its path on the emulator's port; empty
    // when the emulator did not come up, and then error() says why.
    QUrl url() const { return through; }
    QString error() const { return failure; }

    // Ends the link and returns what crossed it (the emulator's stats: bytes_down,
    // connections, cuts, stalls...); empty, with error() set, when it wrote none.
    QJsonObject stop();

private:
    QTemporaryDir scratch;
    QProcess process;
    QString statsFile;
    QUrl through;
    QString failure;
};
