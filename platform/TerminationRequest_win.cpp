#include "platform/TerminationRequest.h"

#include "platform/HiddenWindow_win.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <atomic>

#include <windows.h>

// Two ways the end is asked for on Windows:
// - The session ends (log off, shut down): every top-level window gets
//   WM_QUERYENDSESSION and then WM_ENDSESSION, sent, not posted. A hidden window of
//   our own gets them whether or not the launcher shows a window at the time.
// - A console (when started from one): Ctrl+C, Ctrl+Break, closing the console, and the
//   session's end for console programs, reported on a thread the system makes.
// Both become requested() on the event loop. Windows ends the process once the
// WM_ENDSESSION handler or the console handler returns, so each gives the run a
// bounded time to end the ordinary way first.

namespace {

// How long the session's end or a closed console waits for the run to end. Windows
// itself allows a console program 5 s and a session about as long before it kills.
constexpr int endGraceMs = 4000;

std::atomic<TerminationRequest *> installed{nullptr};
// Set when the event loop has ended (or the object went), so the console thread stops
// waiting.
HANDLE runEnded = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event)
{
    TerminationRequest *request = installed.load();
    if (!request)
        return FALSE;
    // Queued onto the object's thread: this is a thread of the system's.
    QMetaObject::invokeMethod(request, "requested", Qt::QueuedConnection);
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        return TRUE; // the process goes on; the run ends itself
    default:
        // Close, log off, shut down: the process ends when this returns.
        if (runEnded)
            WaitForSingleObject(runEnded, endGraceMs);
        return TRUE;
    }
}

} // namespace

struct TerminationRequest::Private {
    std::unique_ptr<HiddenWindow> window;
    bool consoleHandler = false;
};

TerminationRequest::TerminationRequest(QObject *parent) : QObject(parent), d(std::make_unique<Private>()) {}

TerminationRequest::~TerminationRequest()
{
    if (d->consoleHandler)
        SetConsoleCtrlHandler(&onConsoleEvent, FALSE);
    TerminationRequest *self = this;
    installed.compare_exchange_strong(self, nullptr);
    if (runEnded)
        SetEvent(runEnded);
}

bool TerminationRequest::install()
{
    if (d->window)
        return true;
    if (!runEnded)
        runEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (QCoreApplication *application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, [] {
            if (runEnded)
                SetEvent(runEnded);
        });

    QPointer<TerminationRequest> self(this);
    d->window = std::make_unique<HiddenWindow>(
        QStringLiteral("PelmoraSessionWatcher"), [self](UINT message, WPARAM wParam, LPARAM, LRESULT *result) {
            if (message == WM_QUERYENDSESSION) {
                *result = TRUE; // nothing here needs to keep the session
                return true;
            }
            if (message != WM_ENDSESSION || !self)
                return false;
            *result = 0;
            if (wParam == FALSE)
                return true; // somebody else kept the session going
            // Sent by the system and waited for: the receivers run on a local event
            // loop, which the application's quit (at the end of the run) also ends.
            QMetaObject::invokeMethod(self, "requested", Qt::QueuedConnection);
            QEventLoop loop;
            QTimer::singleShot(endGraceMs, &loop, &QEventLoop::quit);
            QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &loop, &QEventLoop::quit);
            loop.exec();
            return true;
        });
    if (!d->window->handle()) {
        d->window.reset();
        return false;
    }
    // A process started without a console has nothing to watch there; that is no
    // failure. The handler is added once per process.
    TerminationRequest *expected = nullptr;
    if (installed.compare_exchange_strong(expected, this))
        d->consoleHandler = SetConsoleCtrlHandler(&onConsoleEvent, TRUE) != FALSE;
    return true;
}

void TerminationRequest::readPending()
{
    // Windows hands the requests over through the event loop directly; there is no
    // pipe to drain.
    emit requested();
}
