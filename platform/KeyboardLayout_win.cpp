#include "platform/KeyboardLayout.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>

#include <windows.h>

// The layout of the GUI thread, which is the one the login window's fields are typed
// with, and the Caps Lock toggle as this thread's input state knows it. Changes are
// seen through a native event filter: WM_INPUTLANGCHANGE when the layout changes
// (by the user's hot key, the language bar or selectNext()), the Caps Lock key's own
// messages, and activation, after which the thread's input state catches up with what
// changed while another program had the keyboard. The filter compares the state with
// what it was, so a message seen twice (by the dispatcher and by a window procedure)
// or one that changes nothing is not reported.

namespace {

QString languageOf(HKL layout)
{
    const LANGID language = LOWORD(reinterpret_cast<quintptr>(layout));
    wchar_t name[9] = {};
    // Two letters where the language has a two-letter code; three for those that have
    // none ("sah", "haw", "fil"). The length counts the terminator.
    const int length = GetLocaleInfoW(MAKELCID(language, SORT_DEFAULT), LOCALE_SISO639LANGNAME, name, 9);
    if (length <= 1)
        return QString();
    return QString::fromWCharArray(name, length - 1).trimmed().toLower();
}

bool capsLockOn()
{
    return (GetKeyState(VK_CAPITAL) & 1) != 0;
}

} // namespace

struct KeyboardLayout::Private : public QAbstractNativeEventFilter {
    explicit Private(KeyboardLayout *owner) : q(owner) {}

    KeyboardLayout *q;
    HKL layout = GetKeyboardLayout(0);
    bool caps = capsLockOn();

    void refresh()
    {
        const HKL newLayout = GetKeyboardLayout(0);
        const bool newCaps = capsLockOn();
        if (newLayout == layout && newCaps == caps)
            return;
        layout = newLayout;
        caps = newCaps;
        emit q->layoutChanged();
    }

    bool nativeEventFilter(const QByteArray &eventType, void *message, long *) override
    {
        if (eventType != "windows_generic_MSG")
            return false;
        const MSG *msg = static_cast<const MSG *>(message);
        switch (msg->message) {
        case WM_INPUTLANGCHANGE:
        case WM_ACTIVATEAPP:
        case WM_SETFOCUS:
            refresh();
            break;
        case WM_KEYUP:
        case WM_KEYDOWN:
            if (msg->wParam == VK_CAPITAL)
                refresh();
            break;
        default:
            break;
        }
        return false; // the window's own handling goes on
    }
};

KeyboardLayout::KeyboardLayout(QObject *parent) : QObject(parent), d(std::make_unique<Private>(this))
{
    if (QCoreApplication *application = QCoreApplication::instance())
        application->installNativeEventFilter(d.get());
}

KeyboardLayout::~KeyboardLayout()
{
    if (QCoreApplication *application = QCoreApplication::instance())
        application->removeNativeEventFilter(d.get());
}

QString KeyboardLayout::language() const
{
    return languageOf(GetKeyboardLayout(0));
}

bool KeyboardLayout::capsLock() const
{
    return capsLockOn();
}

void KeyboardLayout::selectNext()
{
    // For the whole process, so that every window of the launcher types with it.
    if (ActivateKeyboardLayout(reinterpret_cast<HKL>(HKL_NEXT), KLF_SETFORPROCESS))
        d->refresh();
}
