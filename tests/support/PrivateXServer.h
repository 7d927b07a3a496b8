#pragma once

#include <QSize>
#include <QString>

#include <sys/types.h>

// An Xvfb of the test's own, with the English and the Russian keyboard layouts ("us,ru",
// English active), so that xdotool types Cyrillic with keys of the keymap. Keyboard
// layouts and lock states belong to a whole X server, and tests run side by side on a
// shared one, so a test that changes them, or types, brings its own server. It can be started before any Qt object exists (a test's main
// points DISPLAY at it before building the application), and it ends with this
// object, or with the test process however that ends.
class PrivateXServer {
public:
    // `screen` in device pixels: a test of a scaled desktop needs room for its windows.
    explicit PrivateXServer(QSize screen = QSize(1280, 800));
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer &) = delete;
    PrivateXServer &operator=(const PrivateXServer &) = delete;

    // ":N", or empty when no server could be started; then error() says why.
    QString display() const { return displayName; }
    QString error() const { return failure; }

    // Points this process's next application object, and the programs it starts, at
    // the server (DISPLAY, platform xcb), or at the offscreen platform when there is none.
    void makeDefault() const;

    // Ends the server now, the way a crash or a session end would for its clients.
    void stop();

private:
    pid_t pid = -1;
    QString displayName;
    QString failure;
};
