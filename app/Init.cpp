#include "app/Init.h"

#include "app/Args.h"
#include "app/Log.h"
#include "app/Settings.h"
#include "handover/SharedCredentials.h"
#include "telemetry/Tracker.h"
#include "updater/SelfUpdate.h"
#include "updater/Splash.h"
#include "updater/UpdateChecker.h"
#include "updater/WorkerPool.h"

#include <QCoreApplication>
#include <QWidget>

namespace {
Init *current = nullptr;
}

Init *Init::instance()
{
    if (!current)
        current = new Init;
    return current;
}

Init *Init::existing()
{
    return current;
}

Init::Init()
{
    new Tracker(this);
    new WorkerPool(this);
    finishSelfUpdate();
    connect(this, &QObject::destroyed, qApp, &QCoreApplication::quit);
    QMetaObject::invokeMethod(this, &Init::update, Qt::QueuedConnection);
}

Init::~Init()
{
    Log() << "Завершение Пелмора";
    QCoreApplication::processEvents();
    dropUpdateStep();
    delete loginWindow;
    current = nullptr;
}

void Init::update()
{
    if (Args::disableUpdate()) {
        showLogin();
        return;
    }
    if (!Args::silent() && !Args::silentCheck()) {
        splash = new Splash(nullptr);
        splashPos = splash->pos();
    }
    auto *updateChecker = new UpdateChecker(splash);
    checker = updateChecker;
    connect(updateChecker, &UpdateChecker::updateFinished, this, &Init::updateFinished);
    // A new launcher has taken over: this run ends.
    connect(updateChecker, &UpdateChecker::signalQuitUpdater, this, &QObject::deleteLater);
}

void Init::updateFinished()
{
    Log() << "Проверка обновлений завершена. Запуск ПМ";
    showLogin();
    dropUpdateStep();
    Log() << "Сплешскрин закрыт";
}

void Init::dropUpdateStep()
{
    // The driver is the splash's child when there is a splash, so one delete takes both.
    if (splash)
        delete splash;
    else
        delete checker;
    splash = nullptr;
    checker = nullptr;
}

void Init::showLogin()
{
    if (!Settings::instance() || !Settings::instance()->valid) {
        Log() << "Settings are invalid!";
        // No window will open and nothing else could end the run: end it here.
        Log() << "Nothing to sign in to without a valid configuration: ending the run";
        deleteLater();
        return;
    }

    // The login window is built here (hidden) before the shared memory is read.
    const SharedCredentials credentials = SharedCredentials::read();
    if (credentials.isComplete()) {
        // The automatic sign-in countdown opens over the login window here, placed at splashPos.
        Log() << "Credentials from the client environment found: automatic sign-in";
    } else {
        // The login window is shown here.
    }
    Log() << "Пелмора запущена";
}
