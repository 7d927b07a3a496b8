#include "platform/KeyboardLayout.h"

#include "platform/XkbSymbols.h"

#include <QGuiApplication>
#include <QInputMethod>
#include <QLocale>
#include <QMutex>
#include <QPointer>
#include <QSocketNotifier>
#include <QVector>

// Xlib's macros (None, Bool, Status, KeyPress...) collide with Qt's names: it comes last.
#include <X11/XKBlib.h>

namespace {

struct XFreeDeleter {
    void operator()(char *text) const { XFree(text); }
};

struct KeyboardDescDeleter {
    void operator()(XkbDescPtr desc) const { XkbFreeKeyboard(desc, 0, True); }
};

// Xlib's handler of a broken connection is one for the whole process, and the default
// one ends the process before a display's own exit handler is even asked. Connections
// of this facility are let through to their exit handler, which keeps the program
// running; every other connection gets what it had before.
QMutex ownDisplaysMutex; // Xlib may report another thread's connection
QVector<Display *> ownDisplays;
XIOErrorHandler otherDisplaysHandler = nullptr;

int onBrokenConnection(Display *display)
{
    {
        QMutexLocker lock(&ownDisplaysMutex);
        if (ownDisplays.contains(display))
            return 0;
    }
    return otherDisplaysHandler ? otherDisplaysHandler(display) : 0;
}

void adoptDisplay(Display *display)
{
    QMutexLocker lock(&ownDisplaysMutex);
    if (!otherDisplaysHandler)
        otherDisplaysHandler = XSetIOErrorHandler(&onBrokenConnection);
    ownDisplays.append(display);
}

struct DisplayCloser {
    void operator()(Display *display) const
    {
        XCloseDisplay(display);
        QMutexLocker lock(&ownDisplaysMutex);
        ownDisplays.removeAll(display);
    }
};

// The input method's language when there is no keyboard to ask. A platform without an
// input method of its own answers with the "C" locale; then the user's locale stands in.
// "C" of a bare environment counts as English, the default of a Windows installation,
// as the reported locale ids do; languages without a two-letter code give their three
// letters, as Windows names them.
QString languageOfInputLocale()
{
    QLocale locale = QLocale::c();
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        locale = QGuiApplication::inputMethod()->locale();
    if (locale.language() == QLocale::C)
        locale = QLocale::system();
    if (locale.language() == QLocale::C)
        return QStringLiteral("en");
    const QString language = locale.name().section(QLatin1Char('_'), 0, 0).toLower();
    return language.size() == 2 || language.size() == 3 ? language : QString();
}

} // namespace

struct KeyboardLayout::Private {
    explicit Private(KeyboardLayout *owner) : q(owner) {}
    // The notifier goes before the connection whose socket it watches.
    ~Private() { delete notifier; }

    KeyboardLayout *q;
    std::unique_ptr<Display, DisplayCloser> display;
    int xkbEventBase = 0;
    bool connectionLost = false;
    QPointer<QSocketNotifier> notifier;

    // What the keyboard looked like at the last event: the symbols name lists the
    // layouts, the effective group picks one of them.
    QString symbols;
    int groupCount = 1;
    int group = 0;
    bool caps = false;

    bool openDisplay();
    void readKeymap();
    void readState();
    void handleEvents();
    void dropDisplay();
    void followInputMethod();

    // Xlib calls this instead of ending the process when the connection breaks. The
    // display is unusable from then on; the next turn of the event loop lets it go.
    static void onConnectionLost(Display *, void *self)
    {
        auto *d = static_cast<Private *>(self);
        d->connectionLost = true;
        if (d->notifier)
            d->notifier->setEnabled(false);
        QMetaObject::invokeMethod(d->q, [d] { d->dropDisplay(); }, Qt::QueuedConnection);
    }
};

bool KeyboardLayout::Private::openDisplay()
{
    int errorBase = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    int reason = 0;
    // XkbOpenDisplay checks the library and server versions and answers no when the
    // server has no XKB, so a display it returns can be asked about groups.
    display.reset(XkbOpenDisplay(nullptr, &xkbEventBase, &errorBase, &major, &minor, &reason));
    if (!display)
        return false;
    adoptDisplay(display.get());
    XSetIOErrorExitHandler(display.get(), &Private::onConnectionLost, this);

    // Group and Caps Lock changes arrive as state events; a new keymap (setxkbmap, a
    // desktop's layout settings) as new-keyboard or names events. Only the state parts
    // the window shows are selected, so ordinary typing wakes nobody.
    const unsigned long keymapEvents = XkbNewKeyboardNotifyMask | XkbNamesNotifyMask;
    XkbSelectEvents(display.get(), XkbUseCoreKbd, keymapEvents, keymapEvents);
    XkbSelectEventDetails(display.get(), XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                          XkbGroupStateMask | XkbModifierLockMask);
    readKeymap();
    readState();
    if (connectionLost) {
        display.reset();
        return false;
    }

    notifier = new QSocketNotifier(ConnectionNumber(display.get()), QSocketNotifier::Read, q);
    QObject::connect(notifier, &QSocketNotifier::activated, q, [this] { handleEvents(); });
    // The replies above may have brought events along that the socket no longer shows.
    QMetaObject::invokeMethod(q, [this] { handleEvents(); }, Qt::QueuedConnection);
    return true;
}

void KeyboardLayout::Private::readKeymap()
{
    std::unique_ptr<XkbDescRec, KeyboardDescDeleter> desc(XkbAllocKeyboard());
    if (!desc || connectionLost)
        return;
    if (XkbGetNames(display.get(), XkbSymbolsNameMask, desc.get()) == Success && desc->names &&
        desc->names->symbols != 0) {
        std::unique_ptr<char, XFreeDeleter> name(XGetAtomName(display.get(), desc->names->symbols));
        symbols = name ? QString::fromLatin1(name.get()) : QString();
    }
    if (XkbGetControls(display.get(), XkbGroupsWrapMask, desc.get()) == Success && desc->ctrls)
        groupCount = qMax(1, int(desc->ctrls->num_groups));
}

void KeyboardLayout::Private::readState()
{
    XkbStateRec state{};
    if (connectionLost || XkbGetState(display.get(), XkbUseCoreKbd, &state) != Success)
        return;
    group = state.group;
    caps = (state.locked_mods & LockMask) != 0;
}

void KeyboardLayout::Private::handleEvents()
{
    if (!display || connectionLost)
        return;
    const QString oldSymbols = symbols;
    const int oldGroup = group;
    const bool oldCaps = caps;

    // XPending reads what the socket holds without waiting; reading the new keymap is
    // one round trip more, and events that came with its replies are handled too.
    while (!connectionLost && XPending(display.get()) > 0) {
        bool keymapChanged = false;
        while (!connectionLost && QLength(display.get()) > 0) {
            XEvent event;
            XNextEvent(display.get(), &event);
            if (event.type != xkbEventBase)
                continue;
            const auto *xkb = reinterpret_cast<const XkbEvent *>(&event);
            switch (xkb->any.xkb_type) {
            case XkbStateNotify:
                group = xkb->state.group;
                caps = (xkb->state.locked_mods & LockMask) != 0;
                break;
            case XkbNewKeyboardNotify:
            case XkbNamesNotify:
                keymapChanged = true;
                break;
            default:
                break;
            }
        }
        if (keymapChanged) {
            readKeymap();
            readState();
        }
    }
    if (connectionLost)
        return; // the queued drop reports what is left

    // Several changes read at once are one refresh of the indicators.
    if (symbols != oldSymbols || group != oldGroup || caps != oldCaps)
        emit q->layoutChanged();
}

void KeyboardLayout::Private::dropDisplay()
{
    if (!display)
        return;
    const QString oldLanguage = q->language();
    const bool oldCaps = q->capsLock();
    delete notifier;
    display.reset();
    followInputMethod();
    if (q->language() != oldLanguage || q->capsLock() != oldCaps)
        emit q->layoutChanged();
}

void KeyboardLayout::Private::followInputMethod()
{
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        QObject::connect(QGuiApplication::inputMethod(), &QInputMethod::localeChanged, q,
                         &KeyboardLayout::layoutChanged);
}

KeyboardLayout::KeyboardLayout(QObject *parent) : QObject(parent), d(std::make_unique<Private>(this))
{
    if (!d->openDisplay())
        d->followInputMethod();
}

KeyboardLayout::~KeyboardLayout() = default;

QString KeyboardLayout::language() const
{
    if (!d->display)
        return languageOfInputLocale();
    return XkbSymbols::languageOfLayout(XkbSymbols::layoutOfGroup(d->symbols, d->group));
}

bool KeyboardLayout::capsLock() const
{
    return d->display && d->caps;
}

void KeyboardLayout::selectNext()
{
    if (!d->display || d->connectionLost || d->groupCount < 2)
        return;
    // The server answers with a state event, which reports the change like any other.
    XkbLockGroup(d->display.get(), XkbUseCoreKbd, unsigned((d->group + 1) % d->groupCount));
    XFlush(d->display.get());
    // While writing, the connection also reads what the server sends, and a quick
    // server's answer is then queued inside Xlib, where the socket notifier never
    // sees it. The next turn of the event loop looks there.
    QMetaObject::invokeMethod(this, [this] { d->handleEvents(); }, Qt::QueuedConnection);
}
