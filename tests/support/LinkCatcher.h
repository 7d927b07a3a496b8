#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

// Collects the links a window hands to the desktop: install it with
// QDesktopServices::setUrlHandler(scheme, &catcher, "open").
class LinkCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened << url; }
};
