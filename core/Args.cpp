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
    if (instance == this)
        instance = nullptr;
}

bool Args::has(const char *option)
{
    return instance && instance->list.contains(QLatin1String(option));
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
