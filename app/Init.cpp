#include "app/Init.h"

#include "app/Application.h"
#include "core/Args.h"
#include "core/Log.h"
#include "core/MaxRate.h"
#include "core/Settings.h"
#include "handover/CredentialsReader.h"
#include "login/AuthTimeoutDialog.h"
#include "login/Pelmora.h"
#include "net/RateCap.h"
#include "telemetry/Tracker.h"
#include "updater/InstallRepair.h"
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
    // Before anything reads the game's files (the hashing pool starts at once), and in
    // every run whatever its switches: an installation that a previous run left half
    // done is put right first.
    InstallRepair::repairInterrupted();
    // The player's cap holds for every request of the run, the tracker's included, and
    // outlives every request (they go at aboutToQuit).
    if (const qint64 kib = MaxRate::chosen())
        new RateCap(kib * MaxRate::bytesPerKib, qApp);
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
        auto *window = new Splash(nullptr);
        connect(window, &Splash::signalQuit, this, &QObject::deleteLater);
        splash = window;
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
        deleteLater();
        return;
    }

    auto *window = new Pelmora(nullptr);
    loginWindow = window;
    // Closing the window, a started game and an automatic sign-in without credentials
    // all end the run.
    connect(window, &QDialog::finished, this, &QObject::deleteLater);
    connect(window, &Pelmora::runEnded, this, &QObject::deleteLater);
    if (auto *application = qobject_cast<Application *>(QCoreApplication::instance()))
        connect(application, &Application::activateMainWindow, window, &Pelmora::activateMainWindow);

    // The client environment's lock may be held for long, or for ever by a process that
    // hangs or means harm: it is waited for on a thread of its own, never here.
    auto *reader = new CredentialsReader(this);
    connect(reader, &CredentialsReader::finished, this, [this, reader](const SharedCredentials &credentials) {
        reader->deleteLater();
        showLoginWith(credentials);
    });
    reader->start();
}

void Init::showLoginWith(const SharedCredentials &credentials)
{
    auto *window = qobject_cast<Pelmora *>(loginWindow.data());
    if (!window)
        return;
    if (credentials.isComplete()) {
        Log() << "Credentials from the client environment found: automatic sign-in";
        auto *countdown = new AuthTimeoutDialog(window, credentials.login, credentials.password);
        if (!splashPos.isNull())
            countdown->move(splashPos);
    } else {
        window->initMainWindow(false);
    }
    Log() << "Пелмора запущена";
}
