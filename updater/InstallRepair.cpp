#include "updater/InstallRepair.h"

#include "core/Log.h"
#include "handover/Error.h"
#include "platform/OwnFile.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <cstring>
#include <memory>

namespace {

using Step = InstallJournal::Step;

// Opened as regular files only: a pipe put under either name must not hold the repair.
bool openRegular(QFile &file, const QString &path)
{
    const int descriptor = OwnFile::openForReading(path);
    return descriptor >= 0 && file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
}

bool sameContent(const QString &a, const QString &b)
{
    QFile first;
    QFile second;
    if (!openRegular(first, a) || !openRegular(second, b) || first.size() != second.size())
        return false;
    constexpr qint64 chunk = 256 * 1024;
    const auto left = std::make_unique<char[]>(chunk);
    const auto right = std::make_unique<char[]>(chunk);
    for (;;) {
        const qint64 got = first.read(left.get(), chunk);
        if (got < 0 || second.read(right.get(), chunk) != got)
            return false;
        if (got == 0)
            return true;
        if (memcmp(left.get(), right.get(), size_t(got)) != 0)
            return false;
    }
}

} // namespace

InstallRepair::InstallRepair(const QString &programDir) : mover({}, {}, programDir) {}

void InstallRepair::repairInterrupted(const QString &programDir)
{
    InstallRepair(programDir).run();
}

void InstallRepair::run()
{
    InstallJournal journal(mover.programDir);
    switch (journal.read()) {
    case InstallJournal::ReadResult::Absent:
        return;
    case InstallJournal::ReadResult::Unreadable:
        Log() << QString::fromUtf8(FileMover::journalUnreadableText).arg(mover.relative(journal.putAside()));
        return;
    case InstallJournal::ReadResult::Readable:
        break;
    }

    // A takeover has committed once the new launcher stands in the old one's place.
    bool committed = journal.committed;
    for (const Step &step : qAsConst(journal.steps)) {
        if (step.kind == Step::Replace && !QFileInfo::exists(step.from) && QFileInfo::exists(step.to))
            committed = true;
    }
    removeTemporaries(journal);
    if (committed) {
        Log() << FileMover::repairFinishText;
        for (const Step &step : qAsConst(journal.steps)) {
            if ((step.kind == Step::Park || step.kind == Step::Keep) && QFileInfo(step.to).isFile()) {
                Log() << FileMover::deletingParkedText << mover.relative(step.to);
                QFile::remove(step.to);
            }
        }
        journal.remove();
        Log() << FileMover::appliedText;
        return;
    }

    // Steps take effect in the journal's order, each in one rename (or a copy that
    // appears whole): walking it backwards, every later step is already undone or
    // never happened, so the files tell whether this one did.
    Log() << FileMover::repairRollBackText;
    int undone = 0;
    // What the steps before the one being undone hold, kept up to date on the way back,
    // so that each step's look at them costs one lookup, not a walk of the journal.
    QHash<QString, int> earlierTargets;
    QHash<QString, int> earlierParked;
    for (const Step &step : qAsConst(journal.steps)) {
        ++earlierTargets[step.to];
        if (step.kind == Step::Park)
            ++earlierParked[step.from];
    }
    try {
        for (int i = journal.steps.size() - 1; i >= 0; --i) {
            const Step &step = journal.steps.at(i);
            --earlierTargets[step.to];
            if (step.kind == Step::Park)
                --earlierParked[step.from];
            undone += undo(step, earlierTargets.value(step.to), earlierParked.value(step.to)) ? 1 : 0;
        }
    } catch (const Error &) {
        // The journal stays: the next run tries again from where this one stopped.
        Log() << FileMover::rollbackFailedText;
        return;
    }
    mover.removeFolders(journal.folders);
    journal.remove();
    Log() << QString::fromUtf8(FileMover::repairedText).arg(undone);
}

void InstallRepair::removeTemporaries(const InstallJournal &journal)
{
    for (const Step &step : qAsConst(journal.steps)) {
        for (const QString &temporary : {step.temporary, InstallJournal::temporaryFor(step.from),
                                         InstallJournal::legacyTemporaryFor(step.from)}) {
            if (!temporary.isEmpty() && QFileInfo(temporary).isFile() && QFile::remove(temporary))
                Log() << FileMover::undonePrefix << FileMover::deletingText << mover.relative(temporary);
        }
    }
}

bool InstallRepair::undo(const Step &step, int earlierTargets, int earlierParked)
{
    switch (step.kind) {
    case Step::Park: {
        // Parking took the installed file away; nothing but its rollback puts one back.
        if (QFileInfo::exists(step.from))
            return false;
        // Another parking place earlier in the journal may be the same file (two files
        // with equal old content): it keeps its copy until its own undo.
        mover.useCount.clear();
        mover.useCount.insert(step.to, earlierTargets > 0 ? 2 : 1);
        mover.moveFile(step.to, step.from, true, false, QString());
        return true;
    }
    case Step::Move:
        // The move took the cache file away; the target is there only after it.
        if (!QFileInfo::exists(step.to) || QFileInfo::exists(step.from))
            return false;
        mover.moveFile(step.to, step.from, false, false, QString());
        return true;
    case Step::Copy: {
        if (!QFileInfo::exists(step.to))
            return false;
        // A target that was parked first is there before the copy as well: only the
        // new content tells that the copy happened.
        if (earlierParked > 0 && !sameContent(step.to, step.from))
            return false;
        if (!QFile::remove(step.to))
            throw Error(QString::fromUtf8(FileMover::replaceFailedText).arg(step.to), true);
        Log() << FileMover::undonePrefix << FileMover::deletingText << mover.relative(step.to);
        return true;
    }
    case Step::Keep:
        // Made after the journal, over nothing: whatever has that name is this copy.
        if (!QFileInfo::exists(step.to))
            return false;
        if (!QFile::remove(step.to))
            throw Error(QString::fromUtf8(FileMover::replaceFailedText).arg(step.to), true);
        Log() << FileMover::undonePrefix << FileMover::deletingText << mover.relative(step.to);
        return true;
    case Step::Replace:
        return false; // not done: had it been, the takeover would be committed
    }
    return false;
}
