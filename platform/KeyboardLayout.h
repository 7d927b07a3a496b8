// platform/KeyboardLayout.h
#pragma once
#include <QObject>
#include <QString>
#include <memory>

// The keyboard layout the user types with and the Caps Lock state, as the login window shows them.
//
// On Linux with an X server (the one $DISPLAY names) this is the XKB state of the core
// keyboard, watched on a connection of its own: the active group's layout gives the
// language, the locked Lock modifier is Caps Lock, and the next layout is the next XKB
// group. Without an X server, or once its connection breaks, the language follows the
// input method's locale ("C" counts as English), Caps Lock reads off and there is no
// next layout to switch to.
class KeyboardLayout : public QObject {
    Q_OBJECT
public:
    explicit KeyboardLayout(QObject *parent = nullptr);
    ~KeyboardLayout() override;
    // ISO 639 language of the active layout, lower case: two letters ("en", "ru", "uk"),
    // three for a language without a two-letter code ("sah"); empty when unknown.
    QString language() const;
    // Whether Caps Lock is on.
    bool capsLock() const;
    // Switches to the next layout the user has set up (after the last, the first). layoutChanged follows.
    void selectNext();
signals:
    // The active layout or the Caps Lock state changed, whoever changed it.
    void layoutChanged();
private:
    struct Private;
    std::unique_ptr<Private> d;
};
