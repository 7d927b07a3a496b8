#include "platform/BroadcastMessage.h"

#include "platform/HiddenWindow_win.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QPointer>
#include <QVector>

#include <windows.h>

// A registered window message posted to HWND_BROADCAST: Windows puts one copy into the
// queue of every top-level window of the desktop. Qt's dispatcher window is message-only
// and never gets one, and the launcher's own windows come and go, so each process that
// listens keeps one hidden top-level window of its own, and only the copy addressed to
// that window counts: one delivery per post, however many windows the process shows.
//
// The copy is taken off the queue by Qt's event dispatcher and seen by a native event
// filter, before any window procedure. While a modal loop of the system runs (a window
// being moved, a system menu open) the system dispatches without Qt's filter; then the
// hidden window's own procedure delivers it instead. The filter reports the message as
// handled, so it never reaches the procedure as well.

namespace {

// Every listening BroadcastMessage of the process, with the id of its name. GUI thread
// only, as are the window and the filter.
class Receiver : public QAbstractNativeEventFilter {
public:
    // The process's receiver, made on first use; null when no window could be made.
    static Receiver *instance()
    {
        if (!receiver) {
            auto *made = new Receiver;
            if (!made->window.handle()) {
                delete made;
                return nullptr;
            }
            receiver = made;
            QCoreApplication::instance()->installNativeEventFilter(receiver);
            // With the application goes the event loop that fed the filter.
            QObject::connect(QCoreApplication::instance(), &QObject::destroyed, [] {
                delete receiver;
                receiver = nullptr;
            });
        }
        return receiver;
    }

    // The receiver if one was made, without making one.
    static Receiver *existing() { return receiver; }

    void add(BroadcastMessage *listener, UINT id)
    {
        listeners.append({listener, id});
        // An administrator's elevated launcher still hears the client environment, which
        // runs with the user's ordinary rights: Windows drops messages from lower
        // integrity levels unless the window lets this one through.
        ChangeWindowMessageFilterEx(window.handle(), id, MSGFLT_ALLOW, nullptr);
    }

    void remove(BroadcastMessage *listener)
    {
        for (int i = listeners.size() - 1; i >= 0; --i) {
            if (listeners.at(i).listener == listener)
                listeners.remove(i);
        }
    }

    bool nativeEventFilter(const QByteArray &eventType, void *message, long *result) override
    {
        if (eventType != "windows_generic_MSG")
            return false;
        const MSG *msg = static_cast<const MSG *>(message);
        if (msg->hwnd != window.handle() || !deliver(msg->message, msg->wParam, msg->lParam))
            return false;
        if (result)
            *result = 0;
        return true;
    }

private:
    struct Listener {
        QPointer<BroadcastMessage> listener;
        UINT id;
    };

    Receiver()
        : window(QStringLiteral("PelmoraBroadcastReceiver"),
                 [this](UINT message, WPARAM wParam, LPARAM lParam, LRESULT *result) {
                     if (!deliver(message, wParam, lParam))
                         return false;
                     *result = 0;
                     return true;
                 })
    {}

    bool deliver(UINT message, WPARAM wParam, LPARAM lParam)
    {
        // Registered ids are 0xC000 to 0xFFFF; nothing below is ever ours.
        if (message < 0xC000)
            return false;
        // A receiver may stop listening (or be deleted) while it handles the message:
        // the list is copied and each entry looked at through its guard.
        const QVector<Listener> current = listeners;
        bool matched = false;
        for (const Listener &entry : current) {
            if (entry.id == message && entry.listener) {
                matched = true;
                emit entry.listener->received(quint32(wParam), qint64(lParam));
            }
        }
        return matched;
    }

    static Receiver *receiver;
    QVector<Listener> listeners;
    HiddenWindow window;
};

Receiver *Receiver::receiver = nullptr;

} // namespace

struct BroadcastMessage::Private {
    bool listening = false;
};

BroadcastMessage::BroadcastMessage(const QString &name, QObject *parent)
    : QObject(parent), messageName(name), d(std::make_unique<Private>())
{}

BroadcastMessage::~BroadcastMessage()
{
    if (d->listening) {
        if (Receiver *receiver = Receiver::existing())
            receiver->remove(this);
    }
}

quint32 BroadcastMessage::registeredId(const QString &name)
{
    // The system keeps one table of names per session: every process gets the same id.
    return RegisterWindowMessageW(reinterpret_cast<LPCWSTR>(name.utf16()));
}

bool BroadcastMessage::post(const QString &name, quint32 wParam, qint64 lParam)
{
    const UINT id = registeredId(name);
    if (id == 0)
        return false;
    // Posting does not wait for any window: a hung program of the desktop cannot hold
    // the launcher up, and a second launcher may exit right after posting (the copies
    // are already in the queues).
    return PostMessageW(HWND_BROADCAST, id, WPARAM(wParam), LPARAM(lParam)) != FALSE;
}

bool BroadcastMessage::listen()
{
    if (d->listening)
        return true;
    if (!QCoreApplication::instance())
        return false;
    const UINT id = registeredId(messageName);
    Receiver *receiver = id ? Receiver::instance() : nullptr;
    if (!receiver)
        return false;
    receiver->add(this, id);
    d->listening = true;
    return true;
}
