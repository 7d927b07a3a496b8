#include "login/XStyleDialog.h"

#include <QMouseEvent>

XStyleDialog::XStyleDialog(QWidget *parent) : QDialog(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    // The plain window type: a parentless instance is an ordinary top-level window
    // with a task bar entry, only without the system's frame.
    setWindowFlags(Qt::FramelessWindowHint);
}

// None of the three handlers passes the event on: the dialog base would only ignore it,
// and an ignored press would travel further up for nothing.
void XStyleDialog::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    dragging = true;
    lastX = event->globalX();
    lastY = event->globalY();
}

void XStyleDialog::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        dragging = false;
}

void XStyleDialog::mouseMoveEvent(QMouseEvent *event)
{
    if (!(event->buttons() & Qt::LeftButton) || !dragging)
        return;
    move(pos() + QPoint(event->globalX() - lastX, event->globalY() - lastY));
    lastX = event->globalX();
    lastY = event->globalY();
}
