#pragma once

#include <QObject>
#include <QStringList>

// The launcher's command-line switches. Presence is all that counts: a switch matches
// an argument that equals it exactly (case and dash included); anything else on the
// command line is ignored. One instance per process, a child of the application
// object; the static tests answer false while none exists.
class Args : public QObject {
    Q_OBJECT
public:
    static constexpr char silentSwitch[] = "-silent";
    static constexpr char silentCheckSwitch[] = "-silentcheck";
    static constexpr char noFastCheckSwitch[] = "-nofastcheck";
    static constexpr char noSelfUpdateSwitch[] = "-noselfupdate";
    static constexpr char disableUpdateSwitch[] = "-disableupdate";
    static constexpr char restartSwitch[] = "-restart";
    static constexpr char crashSwitch[] = "-crash";

    // Takes the application's arguments without the program path.
    explicit Args(QObject *parent);
    // For tests and tools: an explicit list, also without the program path.
    Args(const QStringList &arguments, QObject *parent);
    ~Args() override;

    static bool silent();
    static bool silentCheck();
    static bool noFastCheck();
    static bool noSelfUpdate();
    static bool disableUpdate();
    static bool restart();
    static bool crash();

    // The arguments as given (the self-update passes them on to the new launcher).
    static QStringList arguments();

private:
    static bool has(const char *option);

    QStringList list;
};
