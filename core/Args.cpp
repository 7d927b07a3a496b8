/*
 * Keeps the process's argument list in one registered object and answers static queries from it.
 * Constructing an Args registers it, destroying it unregisters it, and between the two has() looks
 * for an exact argument while value() looks for text attached to an option.
 */
#include "core/Args.h"

#include <QCoreApplication>

namespace {
Args *instance = nullptr;
}

Args::Args(QObject *parent) : Args(QCoreApplication::arguments().mid(1), parent) {}

Args::Args(const QStringList &arguments, QObject *parent) : QObject(parent), list(arguments)
{
    instance = this;
}

Args::~Args()
{
    // A newer object may have registered since; its registration must outlive this one.
    if (instance == this)
        instance = nullptr;
}

bool Args::has(const char *option)
{
    return instance && instance->list.contains(QLatin1String(option));
}

QString Args::value(const char *option)
{
    if (!instance)
        return QString();
    const QString name = QLatin1String(option);
    const QString withValue = name + QLatin1Char('=');
    // Given twice, the later one wins, as a shortcut's extra argument should over the
    // shortcut's own.
    for (auto it = instance->list.crbegin(); it != instance->list.crend(); ++it) {
        if (it->startsWith(withValue)) {
            const QString text = it->mid(withValue.size());
            // Null is kept for an absent option, so "-maxrate=" must give an empty text that is
            // not null.
            return text.isNull() ? QLatin1String("") : text;
        }
        if (*it == name)
            return QLatin1String("");
    }
    return QString();
}

bool Args::silent() { return has(silentSwitch); }
bool Args::silentCheck() { return has(silentCheckSwitch); }
bool Args::noFastCheck() { return has(noFastCheckSwitch); }
bool Args::noSelfUpdate() { return has(noSelfUpdateSwitch); }
bool Args::disableUpdate() { return has(disableUpdateSwitch); }
bool Args::restart() { return has(restartSwitch); }
bool Args::crash() { return has(crashSwitch); }

QStringList Args::arguments()
{
    return instance ? instance->list : QStringList();
}
