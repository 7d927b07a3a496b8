#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <quazip.h>
#include <quazipfile.h>

// Reads single entries of a ZIP archive (the login window's artwork comes that way).
// The archive is opened by the constructor and closed by the destructor; a missing or
// unreadable archive simply has no entries.
class GetZip : public QObject {
    Q_OBJECT
public:
    explicit GetZip(const QString &archivePath);
    ~GetZip() override;

    // Entries are pictures of a few megabytes at most; a damaged or hostile archive
    // could declare or inflate to gigabytes.
    static constexpr qint64 maxEntrySize = 32 * 1024 * 1024;

    // The whole content of the entry of that name (compared without regard to case);
    // empty when there is no such entry, it cannot be read, or it is larger than
    // maxEntrySize.
    QByteArray getFile(const QString &name);

private:
    QuaZip zip;
    QuaZipFile entry;
};
