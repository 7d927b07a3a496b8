#include "platform/ExecutablePath.h"

#include <QDir>

#include <vector>

#include <windows.h>

QString executableFilePath()
{
    // Asked once, like the Linux side: the self-update renames the running file, and
    // the launcher goes on naming the file it was started as.
    static const QString path = [] {
        // GetModuleFileNameW cuts a long path to the buffer without saying so other than
        // by filling it; paths go up to 32767 characters.
        std::vector<wchar_t> buffer(MAX_PATH);
        for (;;) {
            const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
            if (length == 0)
                return QString();
            if (length < buffer.size())
                return QDir::fromNativeSeparators(QString::fromWCharArray(buffer.data(), int(length)));
            if (buffer.size() >= 32768)
                return QString();
            buffer.resize(buffer.size() * 2);
        }
    }();
    return path;
}
