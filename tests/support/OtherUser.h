#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/types.h>

// Another local user of the machine, played by "nobody" through setpriv: a neighbour
// who can make files in shared folders and System V objects before the launcher does.
// Needs the superuser; unavailable() says why it cannot be played (a test then skips).
class OtherUser {
public:
    static QString unavailable();
    static uid_t uid();

    // Runs `program` with `arguments` as that user and waits for it; true when it
    // ended with code 0.
    static bool run(const QString &program, const QStringList &arguments);
    // Starts it as that user; the caller waits, talks to it and ends it.
    static void start(QProcess &process, const QString &program, const QStringList &arguments);
};
