#include "platform/ShellExecute.h"

#include <QDir>

#include <climits>

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

// The shell's own start: the program's folder, its manifest and the user's
// compatibility settings are honoured as when the user starts it from Explorer.
//
// The file comes from the configuration, so it is started only as a program: the
// shell would otherwise open any document with whatever program its type is tied to
// (a ".url" with the browser, a ".lnk" with its target). Anything but an ".exe" is
// refused with the shell's own number for a file that is not a program (11).

namespace {
constexpr int BadFormat = 11; // ERROR_BAD_FORMAT, as ShellExecuteW gives it
} // namespace

int shellExecute(const QString &file, const QString &parameters, const QString &workingDirectory)
{
    if (!file.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
        return BadFormat;
    const QString nativeFile = QDir::toNativeSeparators(file);
    const QString nativeDirectory = QDir::toNativeSeparators(workingDirectory);

    // The shell may load extensions that need COM on this thread; the GUI thread has it
    // already (Qt's OLE), then this only counts one more use.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const HINSTANCE result = ShellExecuteW(
        nullptr, nullptr, reinterpret_cast<LPCWSTR>(nativeFile.utf16()),
        parameters.isEmpty() ? nullptr : reinterpret_cast<LPCWSTR>(parameters.utf16()),
        nativeDirectory.isEmpty() ? nullptr : reinterpret_cast<LPCWSTR>(nativeDirectory.utf16()), SW_SHOWNORMAL);
    if (SUCCEEDED(com))
        CoUninitialize();

    // Not a handle at all: a number, above 32 for success.
    const INT_PTR code = reinterpret_cast<INT_PTR>(result);
    if (code > 32)
        return code > INT_MAX ? 33 : int(code);
    return int(code);
}
