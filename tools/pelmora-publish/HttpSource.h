#pragma once

#include "ServedSource.h"

#include <QUrl>

class QNetworkAccessManager;

// An update server over HTTP, asked for the addresses launchers ask for: the server
// address, "ov/pelmora/", the resource name percent-encoded ("/" kept), and a "?rnd="
// query of the current time, so that caches on the way answer as they answer
// launchers. Redirects are not followed, as launchers do not follow them. A request
// that receives nothing for `idleTimeoutMs` is given up.
class HttpSource : public ServedSource {
public:
    static constexpr int idleTimeoutMs = 30000;

    explicit HttpSource(const QUrl &server);
    ~HttpSource() override;

    QString describe(const QString &name) const override;
    bool readWhole(const QString &name, qint64 maxBytes, QByteArray &bytes, QString &problem) override;
    bool readRange(const QString &name, qint64 offset, qint64 length, QByteArray &bytes, qint64 &size,
                   QString &problem) override;
    void checkStreams(const QVector<StreamRequest> &requests, int jobs, QVector<StreamFacts> &facts,
                      Progress &progress) override;

private:
    QUrl address(const QString &name) const;

    QString server;
    QNetworkAccessManager *network;
};
