#include "app/Application.h"

#include "core/AppInfo.h"
#include "core/Args.h"
#include "core/ClientEnvironment.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "platform/BroadcastMessage.h"
#include "platform/ExecutablePath.h"
#include "platform/NamedMutex.h"
#include "resources/EmbeddedResources.h"

#include <QDir>
#include <QFileInfo>
#include <QIcon>

Application::Application(int &argc, char **argv) : QApplication(argc, argv)
{
    // Files of the launcher are addressed relative to its own folder.
    QDir::setCurrent(AppInfo::appDirPath());
    // Windows come and go (splash, login); the run ends only when Init is destroyed.
    setQuitOnLastWindowClosed(false);
    setWindowIcon(programIcon());
    AppInfo::seedRandomOnce();

    new Settings(this);
    new Args(this);

    takeInstance();
    if (!quitRequested)
        listenForActivation();
}

Application::~Application() = default;

QIcon Application::programIcon()
{
    // Every size drawn for itself: the title bar, the task bar and Alt+Tab each pick theirs.
    registerEmbeddedResources();
    QIcon icon;
    for (const int size : {16, 20, 24, 32, 40, 48, 64, 96, 128, 256})
        icon.addFile(QStringLiteral(":/icon-%1.png").arg(size), QSize(size, size));
    return icon;
}

void Application::takeInstance()
{
    const QString name = QLatin1String(instanceMutexPrefix) + QString::number(Settings::instance()->projectNumber);
    instanceMutex = std::make_unique<NamedMutex>(name);

    switch (instanceMutex->create()) {
    case NamedMutex::CreateResult::Created:
        return;
    case NamedMutex::CreateResult::Unavailable:
        // Refusing to start because the lock cannot be made would lock the user out
        // for good; running without the guard only risks a second window.
        Log() << "Cannot create the single-instance mutex" << name + QLatin1Char(':') << instanceMutex->problem();
        return;
    case NamedMutex::CreateResult::AlreadyHeld:
        break;
    }

    Log() << "Пелмора для этого проекта уже запущена!";
    const bool successor =
        QFileInfo(executableFilePath()).fileName() == QLatin1String(AppInfo::newExecutableName);
    if (successor || Args::restart()) {
        Log() << "Ожидание завершения ПМ";
        if (!instanceMutex->wait(takeOverTimeoutMs)) {
            quitRequested = true;
            Log() << "Истекло время ожидания завершения ПМ";
        }
        return;
    }

    BroadcastMessage::post(QLatin1String(ClientEnvironment::internalProtocolName),
                           ClientEnvironment::ActivateLauncher);
    quitRequested = true;
}

void Application::listenForActivation()
{
    internalProtocol = new BroadcastMessage(QLatin1String(ClientEnvironment::internalProtocolName), this);
    connect(internalProtocol, &BroadcastMessage::received, this, &Application::onInternalProtocol);
    if (!internalProtocol->listen()) {
        // Said on the first turn of the event loop: a run's log opens with its version
        // line, and a run that ends before (a "-crash" run) has nothing more to say.
        QMetaObject::invokeMethod(
            this, [] { Log() << "Broadcast messages cannot be received: other launchers cannot bring this one to the front"; },
            Qt::QueuedConnection);
    }
}

void Application::onInternalProtocol(quint32 wParam, qint64 lParam)
{
    Q_UNUSED(lParam)
    if (wParam != ClientEnvironment::ActivateLauncher)
        return;
    Log() << "Activation requested by another launcher";
    emit activateMainWindow();
}
