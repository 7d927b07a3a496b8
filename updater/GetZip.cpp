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
    // What the entry inflates to, not what its header claims, is held to the bound.
    QByteArray content = entry.read(maxEntrySize + 1);
    // A damaged entry fails its CRC check on close; half an entry is no entry.
    entry.close();
    if (entry.getZipError() != UNZ_OK || content.size() > maxEntrySize)
        return QByteArray();
    return content;
}
