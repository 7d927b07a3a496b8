#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

// A real static web server on 127.0.0.1 (Python's http.server) serving a folder, as an
// operator would serve what pelmora-publish wrote. It stops when destroyed. The paths
// it was asked for are kept, in order.
class StaticWebServer {
public:
    explicit StaticWebServer(const QString &root);
    ~StaticWebServer();
    StaticWebServer(const StaticWebServer &) = delete;
    StaticWebServer &operator=(const StaticWebServer &) = delete;

    bool isRunning() const { return port > 0; }
    QUrl url() const;
    // Request targets (path and query) received so far.
    QStringList requests();
    // How many requests went to a path (query ignored) ending with `suffix`.
    int requestCount(const QString &suffix);

private:
    QProcess process;
    int port = 0;
    QStringList received;
};
