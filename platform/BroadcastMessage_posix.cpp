#include "platform/BroadcastMessage.h"

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusMessage>

// On Windows the service's programs broadcast a registered window message to every
// top-level window of the desktop. Here the same broadcast is a signal on the D-Bus
// session bus: the bus belongs to the user's session, as the desktop's windows do, it
// drops a signal that nobody subscribed to, and it is how single-instance desktop
// programs are activated on Linux anyway.
//
// Wire format, which every program of the service speaks on Linux:
//   object path  /org/vorlix/BroadcastMessage/<name>, each character of the message
//                name outside [A-Za-z0-9_] replaced by '_' (an empty name becomes "_")
//   interface    org.vorlix.BroadcastMessage
//   member       Posted
//   arguments    uint32 wParam, int64 lParam (signature "ux")
//   destination  none: a broadcast signal, sent by anyone
// A program listens with the match rule
//   type='signal',path='/org/vorlix/BroadcastMessage/<name>',
//   interface='org.vorlix.BroadcastMessage',member='Posted'
// and can post from a shell with dbus-send, e.g. for "OrvaneInternalProtocol", code 1200:
//   dbus-send --session --type=signal /org/vorlix/BroadcastMessage/OrvaneInternalProtocol
//             org.vorlix.BroadcastMessage.Posted uint32:1200 int64:0
// Signals with other arguments on that path are ignored.
//
// The bus hands a signal to each connection once, however many of its match rules fit,
// and keeps one sender's messages in order. A process has one session connection, and
// each listening object holds one subscription on it, so every listener sees every
// post exactly once, the posting process included.

namespace {

const QString interfaceName = QStringLiteral("org.vorlix.BroadcastMessage");
const QString memberName = QStringLiteral("Posted");
const QString argumentSignature = QStringLiteral("ux");

// A wedged bus must not hold up the launcher for long; a live one answers at once.
constexpr int roundTripTimeoutMs = 3000;

QString objectPath(const QString &name)
{
    QString element = name.isEmpty() ? QStringLiteral("_") : name;
    for (QChar &c : element) {
        const ushort u = c.unicode();
        const bool allowed =
            (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
        if (!allowed)
            c = QLatin1Char('_');
    }
    return QStringLiteral("/org/vorlix/BroadcastMessage/") + element;
}

// Messages of one connection leave in order and the bus handles them in order, so once
// the bus has answered a call, everything sent before it has been routed. Sending is
// otherwise deferred to Qt's D-Bus thread: a process that posts and quits at once (a
// second launcher) could end before its post ever left.
bool roundTrip(QDBusConnection &bus)
{
    const QDBusMessage ping = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    return bus.call(ping, QDBus::Block, roundTripTimeoutMs).type() == QDBusMessage::ReplyMessage;
}

// Receives the bus signal for one BroadcastMessage. A separate object so that the
// public class needs no slot for what is a detail of this platform.
class PostedRelay : public QObject {
    Q_OBJECT
public:
    explicit PostedRelay(BroadcastMessage *owner) : QObject(owner), owner(owner) {}

public slots:
    void posted(uint wParam, qlonglong lParam) { emit owner->received(wParam, lParam); }

private:
    BroadcastMessage *owner;
};

} // namespace

struct BroadcastMessage::Private {
    PostedRelay *relay = nullptr; // set while listening; a child of the BroadcastMessage
};

BroadcastMessage::BroadcastMessage(const QString &name, QObject *parent)
    : QObject(parent), messageName(name), d(std::make_unique<Private>())
{}

// The relay goes with this object, and Qt drops its subscription with it.
BroadcastMessage::~BroadcastMessage() = default;

quint32 BroadcastMessage::registeredId(const QString &name)
{
    // Windows hands out registered message ids from 0xC000 to 0xFFFF. Nothing here
    // registers anything, so the id is derived from the name alone, which makes it the
    // same in every process.
    const QByteArray digest = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Md5);
    const quint32 bits = (quint32(quint8(digest.at(0))) << 8) | quint8(digest.at(1));
    return 0xC000 + bits % 0x4000;
}

bool BroadcastMessage::post(const QString &name, quint32 wParam, qint64 lParam)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage signal = QDBusMessage::createSignal(objectPath(name), interfaceName, memberName);
    signal << wParam << lParam;
    return bus.send(signal) && roundTrip(bus);
}

bool BroadcastMessage::listen()
{
    if (d->relay)
        return true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    auto relay = new PostedRelay(this);
    if (!bus.connect(QString(), objectPath(messageName), interfaceName, memberName, argumentSignature, relay,
                     SLOT(posted(uint, qlonglong)))) {
        delete relay;
        return false;
    }
    d->relay = relay;
    // The bus routes a post to us only after it has taken our match rule. Waiting for
    // that here means that a post made after listen() returned cannot be missed.
    roundTrip(bus);
    return true;
}

#include "BroadcastMessage_posix.moc"
