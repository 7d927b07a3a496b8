#pragma once

#include "net/RequestLimits.h"

#include <QList>
#include <QString>
#include <QStringList>

// The on-disk journal of one installation, kept in update_cache so that a run that was
// cut off (killed, crashed, switched off) can be repaired by the next one.
//
// It holds the whole plan: every step the installer is about to make, in order, and
// every folder it is about to create. It is written in full before the first step and
// reaches the disk before it (written under a temporary name, flushed, renamed, and the
// rename flushed too), so after any crash it is either there and whole, or absent (then
// nothing was moved). Progress is not written step by step: which steps took effect
// can be read from the files themselves (see InstallRepair). Once the
// installation has reached its commit point, the journal is written again with the
// committed mark; it is removed when the installation is completely finished or
// completely rolled back.
//
// Paths are kept relative to the program's folder, so a repair still works after the
// folder was moved.
class InstallJournal {
public:
    static constexpr char fileName[] = "install.journal";
    // A copy's temporary name beside its target: this, then the MD5 of the target's
    // name in hex. Short whatever the name, so that a name near the system's limit of
    // 255 bytes still has one.
    static constexpr char copyPrefix[] = ".pc-";
    // Launchers before it named the temporary file after its target and this; their
    // journals still name such files, and a repair removes them.
    static constexpr char legacyCopySuffix[] = ".pelmora-copy";
    // Written and read at most this big. A step takes about two paths and forty bytes,
    // and a file that replaces another takes two steps (park, move): at most three
    // times its line in the list. So the plan of any list a launcher accepts fits, even
    // one that changes every file; reading a journal that big takes about ten times as
    // much memory for a moment, after a crash only. A bigger plan would be refused
    // before its first step, so no journal this launcher needs is ever refused.
    static constexpr qint64 maxBytes = 3 * RequestLimits::listFileBytes;

    struct Step {
        enum Kind {
            Park,    // move an installed file aside (to its parking place in update_cache)
            Move,    // move a new file into place; the target does not exist
            Copy,    // copy a new file into place; the target does not exist
            Keep,    // give an installed file a second name, or where the file system has
                     // none a copy (the old launcher's, written under `temporary` first)
            Replace, // put a new file in the place of an existing one in one step
        };
        Kind kind;
        QString from; // absolute paths, as the installer uses them
        QString to;
        // Copy and Keep only: the name a copy is written under before it takes the name
        // `to` (temporaryFor(to), or for a Copy legacyTemporaryFor(to) in an older
        // launcher's journal); a copy cut off leaves it, and the repair removes it.
        QString temporary = QString();
    };

    // The temporary name of a copy to `path`: beside it, in the same form ("/" or
    // native separators), plainly the updater's, and one per target name.
    static QString temporaryFor(const QString &path);
    // The name older launchers gave it: `path` and legacyCopySuffix.
    static QString legacyTemporaryFor(const QString &path);

    enum class ReadResult { Absent, Readable, Unreadable };
    // What write() returns for a plan over maxBytes.
    static constexpr int fileTooLarge = -2;

    explicit InstallJournal(const QString &programDir);

    QString path() const;

    QList<Step> steps;
    QStringList folders; // absolute, each after its parent
    bool committed = false;

    // Writes the journal as it stands, whole, and waits until it is on the disk.
    // Returns 0, or the system's error code of the write that failed (-1 when there is
    // none, fileTooLarge for a plan over maxBytes); nothing changes under the
    // journal's name then.
    int write() const;
    // Removes the journal; the removal reaches the disk before this returns.
    void remove() const;
    // Reads the journal that a run left behind, if any: only a regular file, without
    // waiting, of at most maxBytes.
    ReadResult read();
    // Puts an unreadable journal aside under a name that the next update sweeps away;
    // returns that name.
    QString putAside() const;

private:
    QString programDir;
};
