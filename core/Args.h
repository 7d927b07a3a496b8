#pragma once

#include <QObject>
#include <QStringList>

// The launcher's command-line switches. For most, presence is all that counts: a switch
// matches an argument that equals it exactly (case and dash included). A switch with a
// value is written "<switch>=<value>" (value() reads it). Anything else on the command
// line is ignored. One instance per process, a child of the application object; the
// static tests answer false (and no value) while none exists.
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
    // "-maxrate=<KiB/s>": the player's cap on the download rate (see MaxRate).
    static constexpr char maxRateSwitch[] = "-maxrate";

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

    // The text after "<option>=" in the last argument that starts so, or an empty text
    // for a last one that is the option alone (the value was forgotten); null when no
    // argument is either.
    static QString value(const char *option);

    // The arguments as given (the self-update passes them on to the new launcher).
    static QStringList arguments();

private:
    static bool has(const char *option);

    QStringList list;
};
