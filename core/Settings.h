#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

// The game project this launcher serves, read once from "pelmora.cfg" (a qCompress'ed
// INI text, section "game") in the working directory, plus the login the user asked
// the launcher to remember and the player's cap on the download rate. One instance per
// process, a child of the application object. A configuration that is missing,
// unreadable or incomplete leaves `valid` false and keeps what was read; start-up goes
// on and the login step refuses to run.
class Settings : public QObject {
    Q_OBJECT
public:
    static constexpr char fileName[] = "pelmora.cfg";
    static constexpr char projectIdKey[] = "game/projectId";
    static constexpr char launcherKey[] = "game/launcher";
    static constexpr char linkRegisterKey[] = "game/link_register";
    static constexpr char fileListKey[] = "game/file_list";
    static constexpr char loginKey[] = "login";
    // The player's cap on the download rate in KiB/s (see MaxRate), beside the login.
    static constexpr char maxRateKey[] = "maxrate";
    static constexpr char devProjectId[] = "dev";
    static constexpr int devProjectNumber = 64;
    // Far above any real configuration: a damaged or planted file must not make the
    // launcher read, allocate or inflate without end.
    static constexpr qint64 maxPackedSize = 64 * 1024;
    static constexpr int maxTextSize = 1024 * 1024;

    explicit Settings(QObject *parent = nullptr);
    ~Settings() override;

    // The process's configuration, or nullptr before the application made it.
    static Settings *instance();

    bool valid = false;
    QString projectId;
    int projectNumber = 0;
    QString launcher;
    QString linkRegister; // with "&rsuid=<referral id>" when the user came by referral
    QStringList fileList;
    QString login; // the remembered login; the login window changes it
    // The cap as stored, read whether or not the configuration is valid; invalid when
    // the store has none. The launcher never writes it: the player does.
    QVariant maxRate;

    // Persists `login` (or forgets it when empty). Does nothing for an invalid configuration.
    void save() const;

private:
    void load();
    void loadMaxRate();
};
