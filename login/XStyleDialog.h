#pragma once

#include <QDialog>

// A dialog without a system frame, with a translucent background, that the user moves
// by dragging it with the left mouse button anywhere on its own surface. Presses that
// a child accepts (line edits, buttons, clickable labels) never reach it and so never
// start a drag; presses that a child ignores (plain labels) come up to it and do.
class XStyleDialog : public QDialog {
    Q_OBJECT
public:
    explicit XStyleDialog(QWidget *parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    int lastX = 0;
    int lastY = 0;
    bool dragging = false;
};
