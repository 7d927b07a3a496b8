#include "platform/CrashHandler.h"

#include "platform/MinidumpWriter_posix.h"
#include "platform/SignalSafe_posix.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

// The fatal signals get a handler that writes the minidump, logs where it went and
// lets the signal end the process. Everything after the fault runs in that handler:
// only system calls, memory that was set aside beforehand, and no libc function that
// may lock or allocate.

using namespace SignalSafe;

namespace {

constexpr int handledSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Room on the stack of the thread that handles a crash, also after its own stack ran out.
constexpr size_t alternateStackSize = 128 * 1024;
// How long a second thread that faults waits for the first one to end the process.
constexpr int otherFaultWaitMs = 30000;

// ---- prepared at install time -------------------------------------------------------

struct Prepared {
    char dumpFileName[PATH_MAX];
    char logFilePath[PATH_MAX];
    char dumpSaved[512];
    char createFailed[512];
    char writeFailed[512];
    long utcOffsetSeconds;
};

Prepared prepared;
std::atomic<pid_t> handlingThread{0};
// Used only by the one thread that handles a crash.
char lineBuffer[PATH_MAX + 1024];
char dumpPartName[PATH_MAX + 32];

// ---- the log line -------------------------------------------------------------------

// One line in the log's format ("yy.MM.dd hh:mm:ss.zzz - " text file), appended to the
// log file in one write and echoed to standard error. localtime() may lock, so the
// local time is UTC plus the offset taken at install time.
void logLine(const char *text)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t local = int64_t(now.tv_sec) + prepared.utcOffsetSeconds;
    int64_t days = local / 86400;
    int64_t seconds = local % 86400;
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    int64_t year = 0;
    unsigned month = 0, day = 0;
    civilFromDays(days, year, month, day);

    TextBuilder line{lineBuffer, sizeof(lineBuffer) - 2};
    line.addNumber(unsigned(((year % 100) + 100) % 100), 2);
    line.addChar('.');
    line.addNumber(month, 2);
    line.addChar('.');
    line.addNumber(day, 2);
    line.addChar(' ');
    line.addNumber(unsigned(seconds / 3600), 2);
    line.addChar(':');
    line.addNumber(unsigned(seconds / 60 % 60), 2);
    line.addChar(':');
    line.addNumber(unsigned(seconds % 60), 2);
    line.addChar('.');
    line.addNumber(unsigned(now.tv_nsec / 1000000), 3);
    line.add(" - ");
    line.add(text);
    line.addChar(' ');
    line.add(prepared.dumpFileName);

    // The builder leaves room for the line ends.
    char *const lineEnd = lineBuffer + line.length;
    lineEnd[0] = '\n';
    writeAll(STDERR_FILENO, lineBuffer, line.length + 1);

    lineEnd[0] = '\r';
    lineEnd[1] = '\n';
    const int fd = open(prepared.logFilePath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        writeAll(fd, lineBuffer, line.length + 2);
        close(fd);
    }
}

// ---- the dump file ------------------------------------------------------------------

// The dump holds a piece of the stack, where typed secrets may lie, so it is made for
// the owner alone. It is written under a name of its own, created new (a link or any
// file already in that place is never opened), and then renamed over the dump's name:
// a link planted there is replaced, not followed, and an earlier dump goes only when
// the new one is whole.
int createDumpPart()
{
    TextBuilder name{dumpPartName, sizeof(dumpPartName) - 1};
    name.add(prepared.dumpFileName);
    name.add(".part");
    name.addNumber(unsigned(getpid()), 1);
    if (name.length >= sizeof(dumpPartName) - 1)
        return -1; // cut short: it could name something else
    dumpPartName[name.length] = 0;

    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(dumpPartName, flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Left by an earlier process of the same id: removing it removes a link, never
        // what a link points to.
        unlink(dumpPartName);
        fd = open(dumpPartName, flags, 0600);
    }
    return fd;
}

void writeDump(int signal, const siginfo_t *info, const ucontext_t *context)
{
    const int fd = createDumpPart();
    if (fd < 0) {
        logLine(prepared.createFailed);
        return;
    }
    const bool written = MinidumpWriter::write(fd, signal, info, context);
    const bool closed = close(fd) == 0;
    if (!written || !closed) {
        unlink(dumpPartName);
        logLine(prepared.writeFailed);
        return;
    }
    if (rename(dumpPartName, prepared.dumpFileName) != 0) {
        unlink(dumpPartName);
        logLine(prepared.createFailed);
        return;
    }
    logLine(prepared.dumpSaved);
}

// ---- the handler --------------------------------------------------------------------

void restoreDefault(int signal)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// With the default action back, a fault ends the process by itself when the handler
// returns and the instruction runs again; a signal that was sent (abort, kill) has to
// be sent once more. It stays pending until the handler returns.
void endBySignal(int signal, const siginfo_t *info)
{
    restoreDefault(signal);
    if (!info || info->si_code <= 0 || signal == SIGABRT)
        syscall(SYS_tgkill, getpid(), currentThreadId(), signal);
}

void handleCrash(int signal, siginfo_t *info, void *ucontext)
{
    const int savedErrno = errno;
    const pid_t self = currentThreadId();
    pid_t expected = 0;
    if (!handlingThread.compare_exchange_strong(expected, self)) {
        // A fault inside the handler ends the process at once. A fault of another
        // thread waits: the first one is writing the dump and then ends the process.
        if (expected != self) {
            for (int waited = 0; waited < otherFaultWaitMs; waited += 10) {
                timespec pause{0, 10 * 1000 * 1000};
                nanosleep(&pause, nullptr);
            }
        }
        endBySignal(signal, info);
        errno = savedErrno;
        return;
    }

    writeDump(signal, info, static_cast<const ucontext_t *>(ucontext));
    endBySignal(signal, info);
    errno = savedErrno;
}

// ---- install ------------------------------------------------------------------------

using FixedText::copyText;

bool installAlternateStack()
{
    static void *stack = nullptr;
    if (!stack) {
        void *memory =
            mmap(nullptr, alternateStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            return false;
        stack = memory;
    }
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = alternateStackSize;
    alternate.ss_flags = 0;
    return sigaltstack(&alternate, nullptr) == 0;
}

} // namespace

bool CrashHandler::install(const QString &dumpFileName, const QString &logFilePath, const Texts &texts)
{
    if (!copyText(prepared.dumpFileName, sizeof(prepared.dumpFileName),
                  QFile::encodeName(dumpFileName).constData()) ||
        !copyText(prepared.logFilePath, sizeof(prepared.logFilePath),
                  QFile::encodeName(logFilePath).constData()) ||
        !copyText(prepared.dumpSaved, sizeof(prepared.dumpSaved), texts.dumpSaved) ||
        !copyText(prepared.createFailed, sizeof(prepared.createFailed), texts.createFailed) ||
        !copyText(prepared.writeFailed, sizeof(prepared.writeFailed), texts.writeFailed))
        return false;

    const time_t now = time(nullptr);
    tm local{};
    prepared.utcOffsetSeconds = localtime_r(&now, &local) ? local.tm_gmtoff : 0;
    MinidumpWriter::prepare();

    // A stack overflow leaves no stack to run the handler on: it runs on its own.
    // (This covers the installing thread, which is the main thread.)
    const bool alternateStack = installAlternateStack();

    struct sigaction action {};
    action.sa_sigaction = handleCrash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    bool installed = true;
    for (const int signal : handledSignals)
        installed = sigaction(signal, &action, nullptr) == 0 && installed;
    return installed && alternateStack;
}
