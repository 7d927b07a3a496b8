// Another process of the user's session that posts broadcast messages.
//
//   broadcast_poster <name> <wParam>:<lParam>...
//
// Prints the name's registered id, posts each message in order and exits at once, as a
// second launcher does after asking the first to come forward, and without any of the
// clean-up of a normal exit: a post must have left the process by the time post()
// returns. Exit code 0 when every post was handed over, 1 when one was not, 2 on bad
// arguments.

#include "platform/BroadcastMessage.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.isEmpty())
        return 2;
    const QString name = arguments.first();
    std::printf("%u\n", BroadcastMessage::registeredId(name));
    std::fflush(stdout);

    bool allPosted = true;
    for (const QString &message : arguments.mid(1)) {
        const QStringList parts = message.split(QLatin1Char(':'));
        bool wOk = false;
        bool lOk = false;
        const quint32 wParam = parts.value(0).toUInt(&wOk);
        const qint64 lParam = parts.value(1).toLongLong(&lOk);
        if (parts.size() != 2 || !wOk || !lOk)
            return 2;
        allPosted = BroadcastMessage::post(name, wParam, lParam) && allPosted;
    }
    std::fflush(stdout);
    std::_Exit(allPosted ? 0 : 1);
}
