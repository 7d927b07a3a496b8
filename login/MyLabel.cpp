/*
 * Turns a mouse press on a label into a clicked() signal.
 */
#include "login/MyLabel.h"

#include <QMouseEvent>

MyLabel::MyLabel(QWidget *parent) : QLabel(parent) {}

void MyLabel::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    emit clicked();
}
