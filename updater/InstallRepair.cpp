#include "updater/InstallRepair.h"

#include "core/Log.h"
#include "handover/Error.h"

#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <memory>

namespace {

using Step = InstallJournal::Step;

bool sameContent(const QString &a, const QString &b)
{
    QFile first(a);
    QFile second(b);
    if (!first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly) || first.size() != second.size())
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
    try {
        for (int i = journal.steps.size() - 1; i >= 0; --i)
            undone += undo(journal, i) ? 1 : 0;
    } catch (const Error &) {
        // The journal stays: the next run tries again from where this one stopped.
        Log() << FileMover::rollbackFailedText;
        return;
    }
    mover.removeFolders(journal.folders);
    journal.remove();
    Log() << QString::fromUtf8(FileMover::repairedText).arg(undone);
}

bool InstallRepair::undo(const InstallJournal &journal, int index)
{
    const Step &step = journal.steps.at(index);
    switch (step.kind) {
    case Step::Park: {
        // Parking took the installed file away; nothing but its rollback puts one back.
        if (QFileInfo::exists(step.from))
            return false;
        // Another parking place earlier in the journal may be the same file (two files
        // with equal old content): it keeps its copy until its own undo.
        bool neededEarlier = false;
        for (int j = 0; j < index; ++j)
            neededEarlier = neededEarlier || journal.steps.at(j).to == step.to;
        mover.useCount.clear();
        mover.useCount.insert(step.to, neededEarlier ? 2 : 1);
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
        bool parked = false;
        for (int j = 0; j < index; ++j)
            parked = parked || (journal.steps.at(j).kind == Step::Park && journal.steps.at(j).from == step.to);
        if (parked && !sameContent(step.to, step.from))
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
