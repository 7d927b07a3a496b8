/*
 * Serves requests as a chain of socket signals. accept() registers a socket, readFrom() gathers
 * bytes until takeRequest() can cut out a whole request, and respond() picks the route, writes the
 * head and starts the body. The body goes out at once, in timed pieces through sendNextChunk(), or
 * topped up through sendGenerated() as the socket drains; these ways meet in finishResponse(),
 * which closes, stays silent or goes on to the next request. Each connection's state lives in the
 * connections map, and hanging up can erase it at once, so it must be looked up again afterwards.
 */
#include "HttpTestServer.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

// What the server knows about one open connection.
struct HttpTestServer::Connection {
    QByteArray buffer; // received, not yet parsed
    // An answer is on its way (or will never come): later requests on this
    // connection wait, as HTTP/1.1 without pipelining expects.
    bool busy = false;
    bool closeWhenDone = false;
    // Kept here because timer ticks and drain signals still read it after the handler has
    // returned.
    Response response;
    // With a body of 10 bytes and a bodyLimit of 4, limit is 4 and sent ends at 4;
    // finishResponse() sees 4 < 10 and treats the answer as broken off.
    qint64 sent = 0;  // body bytes written
    qint64 limit = 0; // body bytes to write before the answer ends or breaks off
    QTimer *dripTimer = nullptr;
    int number = 0; // in accepting order
};

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

} // namespace

QString HttpTestServer::Request::path() const
{
    return QUrl(QString::fromLatin1(target)).path();
}

QUrlQuery HttpTestServer::Request::query() const
{
    return QUrlQuery(QUrl(QString::fromLatin1(target)));
}

QByteArray HttpTestServer::Request::header(const QByteArray &name) const
{
    const int index = headerIndex(name);
    return index < 0 ? QByteArray() : headers.at(index).second;
}

int HttpTestServer::Request::headerIndex(const QByteArray &name) const
{
    for (int i = 0; i < headers.size(); ++i) {
        if (headers.at(i).first.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

HttpTestServer::Response HttpTestServer::Response::ok(const QByteArray &body, const QByteArray &contentType)
{
    Response response;
    response.body = body;
    response.addHeader("Content-Type", contentType);
    return response;
}

HttpTestServer::Response HttpTestServer::Response::withStatus(int status, const QByteArray &body)
{
    Response response;
    response.status = status;
    response.body = body;
    return response;
}

// The connection stays busy from then on, so later requests on it are buffered but not answered.
HttpTestServer::Response HttpTestServer::Response::stall()
{
    Response response;
    response.answer = false;
    return response;
}

HttpTestServer::Response HttpTestServer::Response::hangUpWithoutAnswer()
{
    Response response;
    response.answer = false;
    response.hangUp = true;
    return response;
}

HttpTestServer::Response HttpTestServer::Response::drip(const QByteArray &body, int chunkSize,
                                                        int chunkIntervalMs)
{
    Response response;
    response.body = body;
    response.chunkSize = chunkSize;
    response.chunkIntervalMs = chunkIntervalMs;
    return response;
}

HttpTestServer::Response HttpTestServer::Response::hangUpAfter(const QByteArray &body, qint64 bytes)
{
    Response response;
    response.body = body;
    // A number at or beyond the body's size cuts nothing off: finishResponse() then sees a
    // complete body and ignores hangUp.
    response.bodyLimit = bytes;
    response.hangUp = true;
    return response;
}

HttpTestServer::Response HttpTestServer::Response::dripThenStall(const QByteArray &body, int chunkSize,
                                                                 int chunkIntervalMs, qint64 bytes)
{
    Response response = drip(body, chunkSize, chunkIntervalMs);
    response.bodyLimit = bytes;
    return response;
}

HttpTestServer::Response HttpTestServer::Response::flood(qint64 bytes, bool announceLength)
{
    Response response;
    // The body stays empty; a size of 0 or more makes respond() send filler bytes instead, so a
    // huge answer needs no memory of that size.
    response.generatedSize = bytes;
    response.lengthAnnounced = announceLength;
    response.addHeader("Content-Type", "application/octet-stream");
    return response;
}

HttpTestServer::Response HttpTestServer::Response::ranged(const Request &request, const QByteArray &body,
                                                          const QByteArray &etag, const QByteArray &lastModified,
                                                          qint64 dropAfter)
{
    qint64 from = 0;
    const QByteArray range = request.header("Range");
    const QByteArray ifRange = request.header("If-Range");
    const bool sameVersion = ifRange.isEmpty() || (!etag.isEmpty() && ifRange == etag) ||
                             (!lastModified.isEmpty() && ifRange == lastModified);
    // For "bytes=4-", 8 characters long, mid(6, 1) gives "4". A range with an end, such as
    // "bytes=4-9", does not match, and text that is no number converts to 0; both lead to the
    // whole body with 200.
    if (range.startsWith("bytes=") && range.endsWith('-') && sameVersion)
        from = range.mid(6, range.size() - 7).toLongLong();
    Response response;
    if (from > 0 && from >= body.size()) {
        response = Response::withStatus(416);
        response.addHeader("Content-Range", "bytes */" + QByteArray::number(body.size()));
        return response;
    }
    response = Response::ok(body.mid(int(from)), "application/octet-stream");
    // Starting at 4 in a body of 10 bytes, the remaining 6 go out as "bytes 4-9/10"; the last
    // offset is one less than the size.
    if (from > 0) {
        response.status = 206;
        response.addHeader("Content-Range", "bytes " + QByteArray::number(from) + '-' +
                                                QByteArray::number(body.size() - 1) + '/' +
                                                QByteArray::number(body.size()));
    }
    if (!etag.isEmpty())
        response.addHeader("ETag", etag);
    if (!lastModified.isEmpty())
        response.addHeader("Last-Modified", lastModified);
    // Counts the bytes of this answer, not of the whole body: resuming at 4 with a dropAfter of 3
    // sends offsets 4 to 6, then hangs up.
    if (dropAfter >= 0) {
        response.bodyLimit = dropAfter;
        response.hangUp = true;
    }
    return response;
}

HttpTestServer::HttpTestServer(QObject *parent) : QObject(parent), server(new QTcpServer(this))
{
    connect(server, &QTcpServer::newConnection, this, &HttpTestServer::accept);
    // Loopback only: nothing outside this computer can reach a test's server.
    server->listen(QHostAddress::LocalHost, 0);
}

HttpTestServer::~HttpTestServer()
{
    server->close();
    // The sockets are the server's children; take them down here, while this object
    // is whole, so that none of their last signals reaches it half destroyed.
    for (auto &entry : connections) {
        // Disconnecting first also keeps dropConnection() from running inside abort(), where it
        // would erase the entry this loop stands on.
        entry.first->disconnect(this);
        entry.first->abort();
        delete entry.first;
    }
    connections.clear();
}

bool HttpTestServer::isListening() const
{
    return server->isListening();
}

quint16 HttpTestServer::port() const
{
    return server->serverPort();
}

QUrl HttpTestServer::url(const QString &pathAndQuery) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(pathAndQuery));
}

void HttpTestServer::route(const QString &path, const Response &response)
{
    route(path, [response](const Request &) { return response; });
}

void HttpTestServer::route(const QString &path, Handler handler)
{
    routes.insert(path, std::move(handler));
}

int HttpTestServer::openConnections() const
{
    return static_cast<int>(connections.size());
}

// Null once the connection has been dropped, which is how late signals and timer ticks notice that
// their socket is done.
HttpTestServer::Connection *HttpTestServer::connectionOf(QTcpSocket *socket) const
{
    const auto it = connections.find(socket);
    return it == connections.end() ? nullptr : it->second.get();
}

void HttpTestServer::accept()
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        auto connection = std::make_unique<Connection>();
        connection->number = ++acceptedConnections;
        // Registered before the first read, since readFrom() does nothing for a socket that is not
        // in the map.
        connections.emplace(socket, std::move(connection));
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { dropConnection(socket); });
        // Data may have come with the connection itself.
        readFrom(socket);
    }
}

void HttpTestServer::dropConnection(QTcpSocket *socket)
{
    const auto it = connections.find(socket);
    if (it == connections.end())
        return;
    if (it->second->dripTimer)
        it->second->dripTimer->stop();
    connections.erase(it);
    // Not deleted on the spot, because the socket may be the one emitting the signal that led
    // here.
    socket->deleteLater();
}

void HttpTestServer::readFrom(QTcpSocket *socket)
{
    // Answering may hang up, which drops the connection: look it up afresh each turn.
    while (Connection *connection = connectionOf(socket)) {
        // Taken in even while an answer is under way: readyRead is not repeated for bytes already
        // announced, so they wait in the buffer until finishResponse() has them looked at.
        connection->buffer += socket->readAll();
        if (connection->busy)
            return;
        Request request;
        if (!takeRequest(connection->buffer, &request))
            return;
        connection->closeWhenDone = request.header("Connection").toLower().contains("close");
        request.connection = connection->number;
        received.append(request);
        emit requestReceived();
        respond(socket, request);
    }
}

// Cuts one request off the front of the buffer. Until the head and the whole body are there it
// returns false and leaves both the buffer and *request as they were, so the caller can try again
// when more bytes arrive.
bool HttpTestServer::takeRequest(QByteArray &buffer, Request *request)
{
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return false;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    Request parsed;
    parsed.method = requestLine.value(0);
    parsed.target = requestLine.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        // The first colon divides, so "Host: localhost:80" keeps the port in its value; a line
        // with no name before a colon is skipped.
        const int colon = line.indexOf(':');
        if (colon > 0)
            parsed.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    // Clients of these tests send bodies with Content-Length, never chunked.
    const int bodyLength = parsed.header("Content-Length").toInt();
    // With headerEnd at 40 and a Content-Length of 5, the body starts at 44 and 49 bytes are
    // needed; an absent header counts as 0. Bytes after that stay for the next call.
    const int bodyStart = headerEnd + 4;
    if (buffer.size() < bodyStart + bodyLength)
        return false;
    parsed.body = buffer.mid(bodyStart, bodyLength);
    buffer.remove(0, bodyStart + bodyLength);
    *request = parsed;
    return true;
}

void HttpTestServer::respond(QTcpSocket *socket, const Request &request)
{
    Connection &connection = *connectionOf(socket);
    const auto route = routes.constFind(request.path());
    connection.response = route == routes.constEnd() ? Response::withStatus(404) : route.value()(request);
    const Response &response = connection.response;
    // Set before anything is written: it makes readFrom() hold back further requests and lets
    // sendGenerated() work. finishResponse() clears it after a complete answer.
    connection.busy = true;

    if (!response.answer) {
        if (response.hangUp)
            socket->disconnectFromHost();
        return;
    }

    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    bool hasLength = false;
    for (const auto &header : response.headers) {
        head += header.first + ": " + header.second + "\r\n";
        hasLength = hasLength || header.first.compare("Content-Length", Qt::CaseInsensitive) == 0;
    }
    const qint64 bodySize = response.generatedSize >= 0 ? response.generatedSize : response.body.size();
    if (!response.lengthAnnounced)
        connection.closeWhenDone = true; // the hang-up is the body's end
    else if (!hasLength)
        head += "Content-Length: " + QByteArray::number(bodySize) + "\r\n";
    // Told to the client as well, so that it does not reuse the connection for its next request.
    if (connection.closeWhenDone)
        head += "Connection: close\r\n";
    head += "\r\n";
    socket->write(head);

    connection.sent = 0;
    connection.limit = response.bodyLimit < 0 ? bodySize : std::min<qint64>(response.bodyLimit, bodySize);
    if (response.generatedSize >= 0) {
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { sendGenerated(socket); },
                Qt::UniqueConnection);
        sendGenerated(socket);
        return;
    }
    if (response.chunkSize <= 0) {
        socket->write(response.body.left(static_cast<int>(connection.limit)));
        connection.sent = connection.limit;
        bodyBytes += connection.limit;
        finishResponse(socket);
        return;
    }
    if (!connection.dripTimer) {
        connection.dripTimer = new QTimer(socket);
        connect(connection.dripTimer, &QTimer::timeout, this, [this, socket] { sendNextChunk(socket); });
    }
    // Started before the first piece goes out: when that piece is the whole body, sendNextChunk()
    // stops the timer again, which a later start would undo.
    connection.dripTimer->start(response.chunkIntervalMs);
    sendNextChunk(socket);
}

void HttpTestServer::sendNextChunk(QTcpSocket *socket)
{
    Connection *connection = connectionOf(socket);
    if (!connection)
        return;
    // The last piece is cut to fit: with a limit of 10 and a chunkSize of 4 the pieces are 4, 4
    // and 2 bytes. A limit of 0 finishes on the first call.
    const qint64 size =
        std::min<qint64>(connection->response.chunkSize, connection->limit - connection->sent);
    socket->write(connection->response.body.mid(static_cast<int>(connection->sent), static_cast<int>(size)));
    connection->sent += size;
    bodyBytes += size;
    if (connection->sent >= connection->limit) {
        connection->dripTimer->stop();
        finishResponse(socket);
    }
}

void HttpTestServer::sendGenerated(QTcpSocket *socket)
{
    Connection *connection = connectionOf(socket);
    if (!connection || connection->response.generatedSize < 0 || !connection->busy)
        return;
    // Topped up as the socket drains: the server holds a little, never the body.
    static const QByteArray filler(64 * 1024, 'g');
    constexpr qint64 ahead = 256 * 1024;
    // The check comes before each piece of up to 64 KiB, so just under 320 KiB can be waiting at
    // most. A body of 100000 bytes goes out as 65536 and 34464.
    while (connection->sent < connection->limit && socket->bytesToWrite() < ahead) {
        const qint64 size = std::min<qint64>(filler.size(), connection->limit - connection->sent);
        socket->write(filler.constData(), size);
        connection->sent += size;
        bodyBytes += size;
    }
    if (connection->sent >= connection->limit) {
        // The next answer on this connection may be of another kind, so the drain signal is taken
        // off first.
        disconnect(socket, &QTcpSocket::bytesWritten, this, nullptr);
        finishResponse(socket);
    }
}

// Runs when the last bytes have been handed to the socket, not when the client has them;
// disconnectFromHost() still writes out what is waiting before it closes.
void HttpTestServer::finishResponse(QTcpSocket *socket)
{
    Connection &connection = *connectionOf(socket);
    const qint64 bodySize = connection.response.generatedSize >= 0 ? connection.response.generatedSize
                                                                   : connection.response.body.size();
    if (connection.sent < bodySize) {
        // Broken off on purpose: hang up, or stay silent (busy) for good.
        if (connection.response.hangUp)
            socket->disconnectFromHost();
        return;
    }
    if (connection.closeWhenDone) {
        socket->disconnectFromHost();
        return;
    }
    // The next read goes through the event loop because this may be running inside readFrom(), by
    // way of respond(). With the socket as context, the call is cancelled if the socket is deleted
    // first.
    connection.busy = false;
    // A request that came in while this answer was going out is next.
    QTimer::singleShot(0, socket, [this, socket] { readFrom(socket); });
}
