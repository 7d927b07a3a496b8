#include "platform/CrashHandler.h"

#include "platform/FixedText.h"
#include "platform/UserSecurity_win.h"

#include <QString>

#include <csignal>
#include <cstring>

#include <windows.h>

#include <dbghelp.h>

// The unhandled-exception filter hands the fault to a thread made at install time, which
// writes the minidump with MiniDumpWriteDump and logs where it went; the faulting thread
// waits for it and then lets the process end. Writing from another thread is
// what DbgHelp asks for: the faulting thread's own stack may be used up (a stack
// overflow) or broken, and a thread cannot walk its own stack reliably while it runs.
//
// After the fault nothing allocates: the file names, the log texts, DbgHelp's entry
// point and the dump's security are all made at install time.
//
// The filter ends the process itself only when the dump was written. Without DbgHelp,
// or when the dump could not be made, the fault goes on to the system's own handling,
// so that Windows' error report still sees a crash that left nothing behind here.

namespace {

using MiniDumpWriteDumpFunction = BOOL(WINAPI *)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                                  PMINIDUMP_EXCEPTION_INFORMATION, PMINIDUMP_USER_STREAM_INFORMATION,
                                                  PMINIDUMP_CALLBACK_INFORMATION);

// How long a faulting thread waits for the dump, and a second faulting thread for the
// first one to end the process.
constexpr DWORD dumpWaitMs = 60000;

constexpr size_t maxPath = 32768;
constexpr size_t maxText = 512;

struct Prepared {
    wchar_t dumpFileName[maxPath];
    wchar_t dumpPartName[maxPath];
    wchar_t logFilePath[maxPath];
    char dumpFileNameUtf8[maxPath * 3];
    char dumpSaved[maxText];
    char createFailed[maxText];
    char writeFailed[maxText];
    // The line for a DbgHelp that could not be loaded or has no writer; empty with it.
    char dbghelpMissing[maxText];
    MiniDumpWriteDumpFunction writeDump;
    HANDLE faultReady; // set by the faulting thread
    HANDLE dumpDone;   // set by the dump thread
};

Prepared prepared;
// The dump's security: the owner alone may open it (a piece of the stack may hold what
// the user typed).
UserSecurity::PrivateAttributes *dumpSecurity = nullptr;

// Handed from the faulting thread to the dump thread.
EXCEPTION_POINTERS *faultPointers = nullptr;
DWORD faultThreadId = 0;
volatile LONG handlingThread = 0;
// Set by the dump thread before dumpDone.
volatile LONG dumpWritten = 0;
char lineBuffer[maxPath * 3 + 2 * maxText];

using FixedText::TextBuilder;

// One line in the log's format ("yy.MM.dd hh:mm:ss.zzz - " text file, or the text
// alone without `withFile`), appended to the log in one write and echoed to standard
// error.
void logLine(const char *text, bool withFile = true)
{
    SYSTEMTIME now{};
    GetLocalTime(&now);
    TextBuilder line{lineBuffer, sizeof(lineBuffer) - 2};
    line.addNumber(now.wYear % 100, 2);
    line.add(".");
    line.addNumber(now.wMonth, 2);
    line.add(".");
    line.addNumber(now.wDay, 2);
    line.add(" ");
    line.addNumber(now.wHour, 2);
    line.add(":");
    line.addNumber(now.wMinute, 2);
    line.add(":");
    line.addNumber(now.wSecond, 2);
    line.add(".");
    line.addNumber(now.wMilliseconds, 3);
    line.add(" - ");
    line.add(text);
    if (withFile) {
        line.add(" ");
        line.add(prepared.dumpFileNameUtf8);
    }
    lineBuffer[line.length] = '\r';
    lineBuffer[line.length + 1] = '\n';
    const DWORD size = DWORD(line.length + 2);

    DWORD written = 0;
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error && error != INVALID_HANDLE_VALUE) {
        // The echo ends as the log's own echo does, with "\n" alone.
        lineBuffer[line.length] = '\n';
        WriteFile(error, lineBuffer, size - 1, &written, nullptr);
        lineBuffer[line.length] = '\r';
    }
    const HANDLE log = CreateFileW(prepared.logFilePath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log != INVALID_HANDLE_VALUE) {
        WriteFile(log, lineBuffer, size, &written, nullptr);
        CloseHandle(log);
    }
}

// The dump is written under a name of its own, created new (a link or any file already
// in that place is never opened), and renamed over the dump's name: a link planted
// there is replaced, not followed, and an earlier dump goes only once the new one is
// whole.
bool writeDump()
{
    if (!prepared.writeDump) {
        logLine(prepared.dbghelpMissing, false);
        return false;
    }
    DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE file = CreateFileW(prepared.dumpPartName, GENERIC_WRITE, 0, dumpSecurity->get(), CREATE_NEW, flags,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
        // Left by an earlier process of the same id: removing it removes a link, never
        // what a link points to.
        DeleteFileW(prepared.dumpPartName);
        file = CreateFileW(prepared.dumpPartName, GENERIC_WRITE, 0, dumpSecurity->get(), CREATE_NEW, flags, nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) {
        logLine(prepared.createFailed);
        return false;
    }
    MINIDUMP_EXCEPTION_INFORMATION exception{};
    exception.ThreadId = faultThreadId;
    exception.ExceptionPointers = faultPointers;
    exception.ClientPointers = FALSE; // the pointers are this process's own
    const BOOL written = prepared.writeDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal,
                                            &exception, nullptr, nullptr);
    const BOOL flushed = written && FlushFileBuffers(file);
    CloseHandle(file);
    if (!written || !flushed) {
        DeleteFileW(prepared.dumpPartName);
        logLine(prepared.writeFailed);
        return false;
    }
    if (!MoveFileExW(prepared.dumpPartName, prepared.dumpFileName,
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(prepared.dumpPartName);
        logLine(prepared.createFailed);
        return false;
    }
    logLine(prepared.dumpSaved);
    return true;
}

DWORD WINAPI dumpThread(void *)
{
    WaitForSingleObject(prepared.faultReady, INFINITE);
    InterlockedExchange(&dumpWritten, writeDump() ? 1 : 0);
    SetEvent(prepared.dumpDone);
    return 0;
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS *pointers)
{
    const LONG self = LONG(GetCurrentThreadId());
    if (InterlockedCompareExchange(&handlingThread, self, 0) != 0) {
        // A second fault, on another thread while the first is being written (or in
        // this one while writing): the process ends with the first one's dump.
        if (handlingThread != self)
            Sleep(dumpWaitMs);
        return EXCEPTION_EXECUTE_HANDLER;
    }
    faultPointers = pointers;
    faultThreadId = GetCurrentThreadId();
    SetEvent(prepared.faultReady);
    const bool done = WaitForSingleObject(prepared.dumpDone, dumpWaitMs) == WAIT_OBJECT_0;
    // With the dump: the process ends with the exception's code, without Windows' error
    // report. Without one the system's handling follows, and its report is all there is.
    return done && dumpWritten ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH;
}

// abort() (std::terminate, qFatal) raises SIGABRT instead of an exception; it is made
// into one, so that it leaves a dump too. It never returns.
void onAbort(int)
{
    RaiseException(0x40000015 /* STATUS_FATAL_APP_EXIT */, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

bool copyWide(wchar_t *target, size_t capacity, const QString &text)
{
    if (size_t(text.size()) >= capacity || text.contains(QChar(0)))
        return false;
    const int length = text.toWCharArray(target);
    target[length] = 0;
    return true;
}

using FixedText::copyText;

} // namespace

bool CrashHandler::install(const QString &dumpFileName, const QString &logFilePath, const Texts &texts)
{
    // DbgHelp is looked up here, once, and never unloaded: loading a library after a
    // fault takes the loader lock, which the faulting thread may hold.
    // Without it the handler is installed all the same: a crash then logs why there is
    // no dump and goes on to the system's handling.
    static HMODULE dbghelp = LoadLibraryW(L"dbghelp.dll");
    prepared.writeDump = dbghelp ? reinterpret_cast<MiniDumpWriteDumpFunction>(
                                       reinterpret_cast<void *>(GetProcAddress(dbghelp, "MiniDumpWriteDump")))
                                 : nullptr;
    const char *missing = !dbghelp ? texts.libraryMissing : !prepared.writeDump ? texts.entryMissing : "";

    const QString partName = dumpFileName + QStringLiteral(".part%1").arg(GetCurrentProcessId());
    if (!copyWide(prepared.dumpFileName, maxPath, dumpFileName) ||
        !copyWide(prepared.dumpPartName, maxPath, partName) ||
        !copyWide(prepared.logFilePath, maxPath, logFilePath) ||
        !copyText(prepared.dumpFileNameUtf8, sizeof prepared.dumpFileNameUtf8, dumpFileName.toUtf8().constData()) ||
        !copyText(prepared.dumpSaved, maxText, texts.dumpSaved) ||
        !copyText(prepared.createFailed, maxText, texts.createFailed) ||
        !copyText(prepared.writeFailed, maxText, texts.writeFailed) ||
        !copyText(prepared.dbghelpMissing, maxText, missing ? missing : ""))
        return false;

    if (!dumpSecurity)
        dumpSecurity = new UserSecurity::PrivateAttributes(GENERIC_ALL);
    if (!dumpSecurity->valid())
        return false;

    if (!prepared.faultReady) {
        prepared.faultReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        prepared.dumpDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!prepared.faultReady || !prepared.dumpDone)
            return false;
        // Its own stack, large enough for DbgHelp, whatever state the faulting one is in.
        const HANDLE thread = CreateThread(nullptr, 256 * 1024, &dumpThread, nullptr, 0, nullptr);
        if (!thread)
            return false;
        CloseHandle(thread);
    }

    // No hard-error box ("insert a disk"). Windows' crash report stays: the filter keeps
    // it from a crash that left a dump, and it is the only report of one that did not.
    SetErrorMode(SetErrorMode(0) | SEM_FAILCRITICALERRORS);
    SetUnhandledExceptionFilter(&onUnhandledException);
    std::signal(SIGABRT, &onAbort);
    return true;
}
