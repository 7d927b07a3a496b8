#include "support/HeldFile.h"

#include <QDir>

#include <windows.h>

HeldFile::HeldFile(const QString &path) : path(path)
{
    // No sharing at all, as a program that opens a file for itself: others can neither
    // read it nor rename or delete it while the handle is open.
    const HANDLE file = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                                    GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        why = QStringLiteral("cannot open %1: error %2").arg(path).arg(GetLastError());
        return;
    }
    handle = file;
    holding = true;
}

HeldFile::~HeldFile()
{
    release();
}

void HeldFile::release()
{
    if (holding.exchange(false)) {
        CloseHandle(static_cast<HANDLE>(handle));
        handle = nullptr;
    }
}
