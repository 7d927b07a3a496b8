#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <map>
#include <memory>

class QTcpServer;
class QTcpSocket;

// An HTTP/1.1 server for tests, on 127.0.0.1 at a port the system picks, running on
// the event loop of the thread that made it. Paths are routed to canned answers or
// to a handler; each answer can also misbehave on purpose (never answer, drip the
// body slowly, fall silent or hang up part way). Every request is recorded as it
// arrived. Destroying the server closes it and every connection it holds.
//
// Unrouted paths get 404 with an empty body. Connections are kept alive unless the
// client asks for "Connection: close".
class HttpTestServer : public QObject {
    Q_OBJECT
public:
    using HeaderList = QList<QPair<QByteArray, QByteArray>>;

    struct Request {
        QByteArray method;
        QByteArray target;  // path and query, as on the request line
        HeaderList headers; // in the order they arrived, names as sent
        QByteArray body;
        // Which connection it came on, counted from 1 in the order they were accepted.
        // Parallel requests of one client may arrive in any order, but a client opens
        // its connections in the order it posts.
        int connection = 0;

        QString path() const;
        QUrlQuery query() const;
        // The first header of that name (case-insensitive); null when absent.
        QByteArray header(const QByteArray &name) const;
        // Position of the first header of that name, -1 when absent.
        int headerIndex(const QByteArray &name) const;
    };

    struct Response {
        int status = 200;
        QByteArray body;
        // Sent after the status line; Content-Length (the whole body's size) is added
        // unless given here.
        HeaderList headers;

        // false: read the request and never answer.
        bool answer = true;
        // >0: send the body in pieces of this many bytes, chunkIntervalMs apart.
        int chunkSize = 0;
        int chunkIntervalMs = 0;
        // >=0: stop after this many body bytes (0: right after the headers)...
        qint64 bodyLimit = -1;
        // ...and then hang up (true) or keep the connection open in silence (false).
        // Without an answer, true hangs up as soon as the request is read.
        bool hangUp = false;

        Response &addHeader(const QByteArray &name, const QByteArray &value)
        {
            headers.append(qMakePair(name, value));
            return *this;
        }

        static Response ok(const QByteArray &body, const QByteArray &contentType = "text/plain");
        static Response withStatus(int status, const QByteArray &body = {});
        static Response stall();
        static Response hangUpWithoutAnswer();
        static Response drip(const QByteArray &body, int chunkSize, int chunkIntervalMs);
        // Headers announce the whole body; only `bytes` of it are sent before hanging up.
        static Response hangUpAfter(const QByteArray &body, qint64 bytes);
        // Like drip(), falling silent (connection left open) after `bytes`.
        static Response dripThenStall(const QByteArray &body, int chunkSize, int chunkIntervalMs,
                                      qint64 bytes);
        // A web server's answer to `request` for `body`, which carries the validators
        // `etag` and `lastModified` (either may be empty): a single byte range "bytes=N-"
        // is answered with 206 and that rest, unless an If-Range names another version
        // (then 200 with everything), or N is past the end (416). The body breaks off
        // (the server hangs up) after `dropAfter` bytes; -1 sends it whole.
        static Response ranged(const Request &request, const QByteArray &body, const QByteArray &etag,
                               const QByteArray &lastModified, qint64 dropAfter = -1);
    };

    using Handler = std::function<Response(const Request &)>;

    explicit HttpTestServer(QObject *parent = nullptr);
    ~HttpTestServer() override;

    bool isListening() const;
    quint16 port() const;
    // http://127.0.0.1:<port> followed by pathAndQuery.
    QUrl url(const QString &pathAndQuery = QStringLiteral("/")) const;

    // Answers requests for `path` (query ignored; any method). A later route for the
    // same path replaces the earlier one.
    void route(const QString &path, const Response &response);
    void route(const QString &path, Handler handler);

    const QList<Request> &requests() const { return received; }
    // Connections currently open on the server's side.
    int openConnections() const;
    // Body bytes handed to the connections so far, over all answers.
    qint64 bodyBytesSent() const { return bodyBytes; }

signals:
    void requestReceived();

private:
    struct Connection;

    void accept();
    void readFrom(QTcpSocket *socket);
    void dropConnection(QTcpSocket *socket);
    Connection *connectionOf(QTcpSocket *socket) const;
    static bool takeRequest(QByteArray &buffer, Request *request);
    void respond(QTcpSocket *socket, const Request &request);
    void sendNextChunk(QTcpSocket *socket);
    void finishResponse(QTcpSocket *socket);

    QTcpServer *server;
    QHash<QString, Handler> routes;
    QList<Request> received;
    int acceptedConnections = 0;
    qint64 bodyBytes = 0;
    std::map<QTcpSocket *, std::unique_ptr<Connection>> connections;
};

// Answers can then be rows of a test's data table.
Q_DECLARE_METATYPE(HttpTestServer::Response)
