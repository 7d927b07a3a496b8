// orvane-standin: plays the client environment for the launcher where there is none.
// See CommandLine::helpText() or run it with --help.

#include "CommandLine.h"
#include "Console.h"
#include "CredentialsHolder.h"
#include "RecordWatcher.h"

#include "platform/TerminationRequest.h"

#include <QCoreApplication>

namespace {

// Returns 1 when the credentials cannot be published, before any event loop starts; otherwise the
// exit code of the loop.
int runCredentials(const CommandLine &options)
{
    // Declared outside the block so that it outlives the holder: the last message must come after
    // the holder's destructor has run.
    int code = 0;
    {
        CredentialsHolder holder(options.login, options.passwordMd5);
        if (!holder.publish()) {
            Console::err(holder.error());
            return 1;
        }
        // A hold that runs out and a termination request both end the same exec(), so either way
        // the function leaves through the end of the block.
        QObject::connect(&holder, &CredentialsHolder::finished, qApp, &QCoreApplication::quit);
        holder.holdFor(options.holdSeconds);
        Console::out(QStringLiteral("Credentials for %1 are in shared memory").arg(options.login));
        if (options.passwordMd5.isEmpty())
            Console::err(QStringLiteral("note: the password is empty, so a launcher will not sign in with it"));
        code = QCoreApplication::exec();
    } // the segment goes with the holder
    Console::out(QStringLiteral("Credentials for %1 left shared memory").arg(options.login));
    return code;
}

int runRecords(const CommandLine &options)
{
    RecordWatcher watcher;
    // An empty path means no JSON lines file. One that cannot be opened ends the run here, before
    // a record is taken out of the store.
    if (!options.jsonlPath.isEmpty() && !watcher.setJsonlFile(options.jsonlPath)) {
        Console::err(watcher.error());
        return 1;
    }
    QObject::connect(&watcher, &RecordWatcher::finished, qApp, &QCoreApplication::quit);
    if (options.follow)
        watcher.follow(options.idleSeconds);
    else
        watcher.takeOnce();
    const int code = QCoreApplication::exec();
    if (options.follow)
        Console::out(QStringLiteral("%1 record(s) taken").arg(watcher.taken()));
    return code;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    CommandLine options;
    // mid(1) drops the program's own name. A bad command line exits with 2, a command that fails
    // to start with 1.
    if (!options.parse(app.arguments().mid(1))) {
        Console::err(options.error());
        Console::err(QStringLiteral("run orvane-standin --help for the usage"));
        return 2;
    }
    if (options.command == CommandLine::Command::Help) {
        Console::out(CommandLine::helpText().trimmed());
        return 0;
    }

    // Ctrl+C and SIGTERM end the run the ordinary way, so the segment and the mutex
    // are let go of.
    TerminationRequest termination;
    QObject::connect(&termination, &TerminationRequest::requested, &app, &QCoreApplication::quit);
    termination.install();

    // Help has returned already, so whatever is not Credentials runs as the records command.
    return options.command == CommandLine::Command::Credentials ? runCredentials(options) : runRecords(options);
}
