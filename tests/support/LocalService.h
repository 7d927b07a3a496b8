#pragma once

#include <QProcess>
#include <QString>
#include <QUrl>

// The local stand-in for the service (tools/pelmora-service) as a real process on
// 127.0.0.1: update server for `webRoot`, sign-in endpoint with the demo accounts,
// status endpoint. It is stopped when this object goes away, and stops by itself
// after a minute without requests should a test leave it behind.
class LocalService {
public:
    explicit LocalService(const QString &webRoot, const QString &recordsFile = QString());
    ~LocalService();
    LocalService(const LocalService &) = delete;
    LocalService &operator=(const LocalService &) = delete;

    // Empty when the service did not come up; then error() says why.
    QUrl url(const QString &path = QStringLiteral("/")) const;
    QString error() const { return failure; }

    // Points launchers started from now on at it (update server, sign-in, status).
    void exportAddresses() const;

    // What it printed so far (the requests, secrets masked, and its developer aids).
    QString console();

private:
    QProcess process;
    QUrl base;
    QString failure;
    QByteArray output;
};
