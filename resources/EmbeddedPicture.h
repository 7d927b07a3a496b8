#pragma once

#include <QImage>
#include <QPixmap>
#include <QString>

// The embedded pictures come at two scales: "name.png" for ordinary screens and its
// twin "name@2x.png" for screens of twice the density or more (Qt's own naming, which
// its style sheets follow by themselves). Pictures loaded in code go through this, so
// that a window on a 200 % screen shows the sharp twin instead of a blown-up small one.
//
// The picture returned carries its own device pixel ratio (2 for a twin), so that it
// is drawn, and painted on, in the same logical coordinates as the small one: its
// logical size is size() / devicePixelRatio().
class EmbeddedPicture {
public:
    // The resource name to load for a device pixel ratio: the twin (":/splash.png" ->
    // ":/splash@2x.png") above 1 when it is embedded, else the name itself. For readers
    // that take a name (QMovie: Qt's reader marks frames of an "@2x" file as such).
    static QString nameFor(const QString &name, qreal devicePixelRatio);

    static QImage image(const QString &name, qreal devicePixelRatio);
    static QPixmap pixmap(const QString &name, qreal devicePixelRatio);
};
