#pragma once

#include <QImage>
#include <QString>

// One drawn picture and the file name it is kept under.
struct Picture {
    QString name;
    QImage image;
};
