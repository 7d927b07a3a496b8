#pragma once

#include <QLabel>

// A text label that reports every mouse press on it as a click. The press stops here:
// a MyLabel never starts text selection, and a press on it never reaches the window
// underneath (so it starts no window drag).
class MyLabel : public QLabel {
    Q_OBJECT
public:
    explicit MyLabel(QWidget *parent = nullptr);

signals:
    // Any mouse button, on press; releasing emits nothing.
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
};
