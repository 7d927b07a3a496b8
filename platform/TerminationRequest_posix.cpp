#include "platform/TerminationRequest.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// SIGTERM, SIGINT and SIGHUP arrive at any point of the program; the handler only
// writes a byte to a socket pair (async-signal-safe), and the event loop picks it up.

namespace {
int wakeFds[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    const ssize_t written = ::write(wakeFds[0], &byte, 1);
    (void)written; // a full pipe already carries a pending request
}
} // namespace

struct TerminationRequest::Private {
    QSocketNotifier *notifier = nullptr;
};

TerminationRequest::TerminationRequest(QObject *parent) : QObject(parent), d(std::make_unique<Private>()) {}

TerminationRequest::~TerminationRequest()
{
    if (d->notifier) {
        for (int signalNumber : {SIGTERM, SIGINT, SIGHUP})
            ::signal(signalNumber, SIG_DFL);
    }
}

bool TerminationRequest::install()
{
    if (d->notifier)
        return true;
    if (wakeFds[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, wakeFds) != 0)
        return false;
    d->notifier = new QSocketNotifier(wakeFds[1], QSocketNotifier::Read, this);
    connect(d->notifier, &QSocketNotifier::activated, this, &TerminationRequest::readPending);

    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signalNumber, &action, nullptr);
    return true;
}

void TerminationRequest::readPending()
{
    char buffer[16];
    while (::read(wakeFds[1], buffer, sizeof buffer) > 0) {
    }
    emit requested();
}
