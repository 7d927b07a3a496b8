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

    // The whole content of the entry of that name (compared without regard to case);
    // empty when there is no such entry or it cannot be read.
    QByteArray getFile(const QString &name);

private:
    QuaZip zip;
    QuaZipFile entry;
};
