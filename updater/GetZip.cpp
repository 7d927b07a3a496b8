#include "updater/GetZip.h"

GetZip::GetZip(const QString &archivePath) : entry(&zip)
{
    zip.setZipName(archivePath);
    zip.open(QuaZip::mdUnzip);
}

GetZip::~GetZip()
{
    if (entry.isOpen())
        entry.close();
    if (zip.isOpen())
        zip.close();
}

QByteArray GetZip::getFile(const QString &name)
{
    if (!zip.isOpen() || !zip.setCurrentFile(name, QuaZip::csInsensitive))
        return QByteArray();
    if (!entry.open(QIODevice::ReadOnly))
        return QByteArray();
    QByteArray content = entry.readAll();
    // A damaged entry fails its CRC check on close; half an entry is no entry.
    entry.close();
    if (entry.getZipError() != UNZ_OK)
        return QByteArray();
    return content;
}
