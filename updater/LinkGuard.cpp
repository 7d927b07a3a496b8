/*
 * Walks from `root` down towards `path`, one component at a time, until it meets a link or a
 * component that does not exist.
 */
#include "updater/LinkGuard.h"

#include <QDir>
#include <QFileInfo>

QString LinkGuard::linkOnTheWay(const QString &root, const QString &path, bool includingLast)
{
    const QString base = QDir::cleanPath(QDir::fromNativeSeparators(root));
    const QString relative = QDir(base).relativeFilePath(QDir::cleanPath(QDir::fromNativeSeparators(path)));
    const QStringList segments = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const int checked = includingLast ? segments.size() : segments.size() - 1;
    QString current = base;
    for (int i = 0; i < checked; ++i) {
        current += QLatin1Char('/') + segments.at(i);
        const QFileInfo info(current);
        // Asked before exists(), which follows links and would take one with a missing target for
        // a component not there yet.
        if (info.isSymLink() || info.isJunction())
            return current;
        if (!info.exists())
            break; // made by the updater itself, after this look
    }
    return QString();
}
