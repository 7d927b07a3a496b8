#pragma once

#include <QByteArray>
#include <QObject>

// Where a streaming request (UrlReq::setBodySink) puts the answer's body as it
// arrives, instead of collecting it in UrlReq::body.
//
// The sink sets the pace: the request reads from the network only while room() is
// above 0, and holds the rest back in the network layer (which in turn stops taking
// data from the connection). A sink that said 0 emits roomMade() once it has room
// again. All three are used on the request's thread.
class BodySink : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Bytes the sink takes now without going past its bound; 0 holds the request back.
    virtual qint64 room() = 0;
    // Takes the bytes. A request may hand over more than room() at its end, when it
    // drains what the network layer still holds.
    virtual void write(const QByteArray &data) = 0;

signals:
    void roomMade();
};
