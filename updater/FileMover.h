#pragma once

#include "core/AppInfo.h"
#include "updater/InstallJournal.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

// Puts verified files from update_cache in place, all or nothing.
//
// Every move or copy made is journalled. If any step fails, the journal is played
// backwards: each installed file goes back into update_cache and each displaced file
// back to its place, so the installation is as before and the next run finds the
// cache files intact. A displaced file is parked in update_cache and deleted only
// after everything succeeded; each under a name of its own (the one its item gives,
// update_cache/<MD5 of its old content>, when that is free), so that no rollback can
// put back another file's content.
//
// Two items that Windows would install into one file (their targets differ only in
// letter case, ListPath::windowsName) are refused before the first step.
//
// Another program may hold a file for a moment (a game that is closing, a virus
// scanner): a step that the system refuses as held (FileTransfer::isHeld) is tried
// again, waiting longer each time, for at most heldFileWaitMs in all during the
// installation and as long again during its rollback.
//
// Every failure is an Error with its report on: logged and handed to the client
// environment before the rollback starts. Log lines show paths relative to the
// program's folder with "/".
//
// The plan of every installation is journalled on disk as well (InstallJournal) before
// its first step, so that an installation cut off by a kill, a crash or a power cut is
// repaired by the next run (InstallRepair): rolled back to exactly the old files,
// or finished when it had reached its commit point. The commit point of an
// installation is the committed mark in its journal, written once every step is done
// and on the disk; the takeover of a new launcher commits with the one rename that
// puts it in the place of the old one.
//
// Made for one installation on the stack of the code that runs it; synchronous.
class FileMover : public QObject {
    Q_OBJECT
public:
    // The launcher never writes over its running executable: a new launcher is
    // installed beside it and takes over at its next start (see replaceLauncher()).

    static constexpr char sourceMissingText[] = "Необходимый файл %1 не существует";
    static constexpr char replaceFailedText[] = "Не удалось заменить файл %1";
    static constexpr char makeDirFailedText[] = "Не удалось создать директорию %1";
    static constexpr char copyFailedText[] = "Не удалось скопировать файл %1 в %2. Ошибка %3";
    static constexpr char moveFailedText[] = "Не удалось переместить файл %1 в %2. Ошибка %3";
    static constexpr char copiedText[] = "Копируем файл   %1 в %2";
    static constexpr char movedText[] = "Перемещаем файл %1 в %2";
    static constexpr char undonePrefix[] = "Откат изменений.";
    static constexpr char rollbackText[] = "Откатываем изменения файлов";
    static constexpr char rollbackFailedText[] = "Ошибка отката изменения файлов!";
    static constexpr char deletingParkedText[] = "Удаляем временный файл";
    static constexpr char appliedText[] = "Обновление успешно применено";
    static constexpr char deletingText[] = "Удаляем файл";
    static constexpr char deletingFolderText[] = "Удаляем папку";
    static constexpr char journalFailedText[] = "Не удалось записать журнал установки %1. Ошибка %2";
    static constexpr char syncFailedText[] = "Не удалось сохранить файлы установки на диск. Ошибка %1";
    static constexpr char diskFullText[] = ": нет места на диске";
    static constexpr char throughLinkText[] = "Путь %1 проходит через ссылку %2: файлы не изменены";
    static constexpr char repairRollBackText[] = "Найден журнал прерванной установки: возвращаем прежние файлы";
    static constexpr char repairFinishText[] =
        "Найден журнал прерванной установки: установка уже применена, завершаем её";
    static constexpr char repairedText[] = "Прерванная установка отменена, отменено шагов: %1";
    static constexpr char sameTargetText[] = "Файлы %1 и %2 устанавливаются в одно место";
    static constexpr char heldText[] = "Файл %1 занят другой программой (ошибка %2), ждём";
    static constexpr char journalUnreadableText[] =
        "Журнал установки не читается, файлы оставлены как есть; журнал отложен в %1";

    // One downloaded file, ready to install. Paths are absolute.
    struct Item {
        QString fileName;   // the normalised list path; the launcher's own entry is recognised by it
        QString cachePath;  // update_cache/<hex of the file hash>
        QString targetPath; // program folder/fileName
        QString backupPath; // where the installed file would rather be parked: a
                            // name in update_cache, or update_cache itself (with a
                            // trailing "/") when the file could not be read. A name
                            // that is not a free file name gets a free one there.
    };

    struct MoveRecord {
        QString from;
        QString to;
        bool deleteOnSuccess; // this move parked a displaced file
    };

    // `items` in list order; `useCount` counts per cache path (exactly as in the
    // items) how many items install it. The self-update passes neither.
    // `programDir` is where the launcher lives and what log paths are relative to.
    FileMover(const QList<Item> &items, const QHash<QString, int> &useCount,
              const QString &programDir = AppInfo::appDirPath());

    // How long the steps of one installation, and then of its rollback, wait in all for
    // files that other programs hold.
    static constexpr int heldFileWaitMs = 15000;
    void setHeldFileWait(int ms) { heldWaitMs = ms; }

    // Moves `from` to `to`, creating missing folders. With `copyIfShared`, a source
    // that other targets still need is copied instead (and counted down). With
    // `record` the step is journalled, and an existing `to` is first parked at a
    // non-empty `backup`: one that cannot be moved there (held by another program
    // beyond the wait, or a folder) cannot be replaced, which the Error names with its
    // absolute path. Without `record` it is logged as undoing. Throws Error.
    void moveFile(const QString &from, const QString &to, bool copyIfShared, bool record,
                  const QString &backup);

    // Installs every item: the launcher's own entry as pelmora_new.exe in the program's
    // folder, everything else at its target. True on success; false after a failure,
    // which has been rolled back as far as possible.
    bool install();

    // The takeover of a new launcher: pelmora_new.exe becomes pelmora.exe, the old one
    // kept as pelmora_old.exe (a second name of it, or on a file system without those a
    // copy) and deleted after success. True on success;
    // false after a rolled-back failure.
    bool replaceLauncher();

    // A message suffix for a system error code that means a full disk; empty otherwise.
    static QString diskFullNote(int error);

    const QList<MoveRecord> &journal() const { return moves; }

private:
    // The repair of a cut-off installation undoes steps with this installer's moves.
    friend class InstallRepair;

    // Where each item is installed: the launcher's own entry beside the running one.
    QString targetOf(const Item &item) const;
    // Throws Error when two items have one target on Windows.
    void refuseSharedTargets() const;
    // Gives each item whose target exists a parking place of its own (parkPaths).
    void chooseParkingPlaces();
    // Runs `step` (0 or a system error code) again while it fails with a held file and
    // the wait allowed is not spent; its last result.
    // `path` is the file the log names when it waits.
    int retryWhileHeld(const QString &path, const std::function<int()> &step);
    InstallJournal plan() const;
    // Keeps the old launcher's content as `parked` for the takeover: a second name, or
    // where the file system has none, a copy. Throws Error.
    void keepLauncher(const QString &launcher, const QString &parked);
    void writeJournal(const InstallJournal &journal);
    bool rollBack();
    // Throws Error when a path of the installation goes through a link.
    void refuseLinks() const;
    void removeFolders(const QStringList &folders);
    void commit();
    // `name` (one of the launcher's file names) in the program folder.
    QString programPath(const char *name) const;
    QString relative(const QString &path) const;

    QList<Item> items;
    QHash<QString, int> useCount;
    QList<MoveRecord> moves;
    QString programDir;
    QStringList parkPaths; // per item; empty for a target that does not exist
    int heldWaitMs = heldFileWaitMs;
    qint64 heldWaitLeftMs = heldFileWaitMs;
};
