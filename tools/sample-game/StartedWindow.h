#pragma once

#include "GameArguments.h"

#include <QTimer>
#include <QWidget>

class QLabel;

// A small window that tells a person watching the demo that the launcher started the
// game, and with which session and project.
class StartedWindow : public QWidget {
    Q_OBJECT
public:
    explicit StartedWindow(const GameArguments &arguments, QWidget *parent = nullptr);

    // Shows the window in the middle of the screen.
    void showCentred();

private:
    void tick();

    QLabel *countdown = nullptr;
    QTimer closeTimer;
    int secondsLeft = 0;
};
