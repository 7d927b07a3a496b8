/*
 * Declares the `ServedSource` that answers from local files, so that code written against the
 * interface can check a folder as it checks a server.
 */
#pragma once

#include "ServedSource.h"

// A web root on this computer: the files below its update directory.
class FolderSource : public ServedSource {
public:
    explicit FolderSource(const QString &webRoot);

    QString describe(const QString &name) const override;
    bool readWhole(const QString &name, qint64 maxBytes, QByteArray &bytes, QString &problem) override;
    bool readRange(const QString &name, qint64 offset, qint64 length, QByteArray &bytes, qint64 &size,
                   QString &problem) override;
    void checkStreams(const QVector<StreamRequest> &requests, int jobs, QVector<StreamFacts> &facts,
                      Progress &progress) override;
    QStringList unlisted(const QString &folder, const QStringList &listed) override;

private:
    // Cleaned, and joined to a resource name with one slash in `describe`.
    QString updateDir;
};
