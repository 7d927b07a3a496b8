#pragma once

#include <QApplication>

#include <memory>

class BroadcastMessage;
class QIcon;
class NamedMutex;

// The launcher's application object. Constructing it prepares the process (working
// directory, configuration, switches) and settles the one-launcher-per-project rule:
// a second launcher asks the running one to come to the front and quits; a restarted
// or new launcher waits for the old one to end and takes over. quitNow() tells main
// whether to stop without running the event loop.
class Application : public QApplication {
    Q_OBJECT
public:
    static constexpr char instanceMutexPrefix[] = "vlxpelmora";
    static constexpr int takeOverTimeoutMs = 30000;

    Application(int &argc, char **argv);
    ~Application() override;

    bool quitNow() const { return quitRequested; }

    // The launcher's icon in every size it is drawn in: every window's, and on
    // Windows the same picture as the program file's own icon.
    static QIcon programIcon();

signals:
    // Another launcher of this user asked this one to come to the front.
    void activateMainWindow();

private:
    void takeInstance();
    void listenForActivation();
    void onInternalProtocol(quint32 wParam, qint64 lParam);

    std::unique_ptr<NamedMutex> instanceMutex;
    BroadcastMessage *internalProtocol = nullptr;
    bool quitRequested = false;
};
