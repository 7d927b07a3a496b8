#pragma once

#include "core/AppInfo.h"
#include "updater/FileMover.h"
#include "updater/InstallJournal.h"

#include <QString>

// Repairs what an installation or a takeover that was cut off left behind, as told by
// its journal in update_cache (written by FileMover). Before the journal's
// commit point the steps that the files show took effect are undone, last first, so
// the installation is exactly the old one again and the folders it made go; after it,
// the installation is finished. A journal that cannot be read is put aside and leaves
// every file as it is: without the plan, any move could only make things worse.
// Whatever it does is logged; a step that cannot be undone leaves the journal for the
// next run.
class InstallRepair {
public:
    // Does nothing when there is no journal. Run at the very start of every run,
    // before anything reads the game's files.
    static void repairInterrupted(const QString &programDir = AppInfo::appDirPath());

private:
    explicit InstallRepair(const QString &programDir);
    void run();

    // Undoes `step` when the files show it took effect; true when it did. `earlierTargets`
    // counts the steps before it with the same `to`, `earlierParked` the parking steps
    // before it whose `from` is its `to`. Throws Error when it cannot be undone.
    bool undo(const InstallJournal::Step &step, int earlierTargets, int earlierParked);
    // Removes the temporary files of copies that a kill cut off: the installer's copies
    // into place, and the copies back of its rollback.
    void removeTemporaries(const InstallJournal &journal);

    // Undoing a step is the installer's own move, logged as undoing.
    FileMover mover;
};
