/*
 * Checks one served profile from its manifests down to its streams and chunks. run() reads the
 * hash and the list, compares them, lets an optional signature check look at both, and parses the
 * list. The source then checks the listed streams, and the facts it returns are compared with the
 * entries; chunks follow when an entry has an index id. Faults are collected along the way and
 * decide the outcome, while remarks about unlisted files do not. Only an unreadable list ends the
 * run early.
 */
#include "Verifier.h"

#include "ChunkCheck.h"
#include "Progress.h"
#include "Publisher.h"
#include "ServedList.h"
#include "ServedSource.h"
#include "SignatureCheck.h"

#include "net/RequestLimits.h"

#include <QCryptographicHash>
#include <QRegularExpression>

// The source is used by reference, so it has to outlive the verifier. The profile name is the
// project id plus the suffix, "10" giving "10_bz"; the manifest names and the stream folder are
// built from it.
Verifier::Verifier(ServedSource &source, const QString &projectId, int jobs, int progressMs)
    : source(source), profile(projectId + QLatin1String(Publisher::profileSuffix)), jobs(jobs),
      progressMs(progressMs)
{}

Verifier::~Verifier() = default;

// Takes ownership and replaces an earlier check. It has to be set before run() to have an effect;
// with none set, the result text says that the signature was not checked.
void Verifier::setSignatureCheck(std::unique_ptr<SignatureCheck> check)
{
    signature = std::move(check);
}

bool Verifier::run()
{
    // Cleared so that a second run does not report the findings of the first again.
    faults.clear();
    remarks.clear();
    const QString hashName = profile + QStringLiteral(".hash");
    const QString listName = profile + QStringLiteral(".list");

    QByteArray hash;
    QByteArray list;
    QString problem;
    const bool haveHash = source.readWhole(hashName, maxHashBytes, hash, problem);
    if (!haveHash)
        faults << QStringLiteral("%1: %2").arg(source.describe(hashName), problem);
    const bool haveList = source.readWhole(listName, maxListBytes, list, problem);
    if (!haveList)
        faults << QStringLiteral("%1: %2").arg(source.describe(listName), problem);
    // Decided only after both reads, so one run names both manifests when both fail, and the text
    // then counts 2 problems. A missing hash alone does not stop the run, as the streams can still
    // be compared with the list.
    if (!haveList) {
        result = QStringLiteral("%1: no list to check, %2 problems").arg(profile).arg(faults.size());
        return false;
    }

    // Launchers stop reading a list at their bound and, left with nothing, find it does
    // not match the hash: the whole update fails on every computer.
    if (list.size() > RequestLimits::listFileBytes)
        faults << QStringLiteral("%1: %2 bytes, over the %3 bytes launchers accept for a list: every launcher "
                                 "refuses it")
                      .arg(source.describe(listName))
                      .arg(list.size())
                      .arg(RequestLimits::listFileBytes);
    static const QRegularExpression md5Text(QStringLiteral("^[0-9a-fA-F]{32}$"));
    const QByteArray listMd5 = QCryptographicHash::hash(list, QCryptographicHash::Md5);
    if (haveHash) {
        // Trimming accepts a hash that ends with a line feed, and comparing decoded bytes makes
        // upper-case and lower-case digits equal.
        const QString trimmed = QString::fromLatin1(hash.trimmed());
        if (!md5Text.match(trimmed).hasMatch())
            faults << QStringLiteral("%1: not 32 hex digits").arg(source.describe(hashName));
        else if (QByteArray::fromHex(trimmed.toLatin1()) != listMd5)
            faults << QStringLiteral("%1: does not match the list (the list's MD5 is %2, the hash says %3): "
                                     "launchers refuse this list")
                          .arg(source.describe(hashName), QString::fromLatin1(listMd5.toHex()), trimmed);
    }
    // Also runs when the hash is missing or does not match, so its faults are added to those found
    // above.
    if (signature) {
        for (const QString &fault : signature->check(source, profile, hash, list))
            faults << QStringLiteral("signature: %1").arg(fault);
    }

    // Entries leave out the faulty lines, so the streams of those lines are not checked, and their
    // paths are missing from `listed` further down.
    const ServedList served(list);
    for (const QString &fault : served.problems())
        faults << QStringLiteral("%1: %2").arg(source.describe(listName), fault);

    QVector<ServedSource::StreamRequest> requests;
    qint64 packedTotal = 0;
    for (const ServedEntry &entry : served.entries()) {
        // One request per entry in the same order, which lets the loop over the facts use one
        // index for all three. An entry without a fifth field passes -1, so its unpacking has no
        // bound.
        requests.append({profile + QLatin1Char('/') + entry.path, entry.packedSize, entry.unpackedSize});
        packedTotal += entry.packedSize;
    }
    QVector<StreamFacts> facts;
    Progress progress(QStringLiteral("verifying"), requests.size(), packedTotal, progressMs, stderr);
    source.checkStreams(requests, jobs, facts, progress);
    progress.finish();

    QStringList listed;
    for (int i = 0; i < requests.size(); ++i) {
        const ServedEntry &entry = served.entries().at(i);
        const StreamFacts &fact = facts.at(i);
        const QString where = source.describe(requests.at(i).name);
        listed << entry.path;
        if (!fact.found) {
            faults << QStringLiteral("%1: %2").arg(where, fact.readError);
            continue;
        }
        // Reading stopped partway, so the hashes cover only a part. Comparing them would add
        // faults that merely follow from this one.
        if (!fact.readError.isEmpty()) {
            faults << QStringLiteral("%1: reading stopped after %2 bytes: %3").arg(where).arg(fact.packedSize).arg(fact.readError);
            continue;
        }
        QStringList wrong;
        if (fact.packedMd5 != entry.packedMd5)
            wrong << QStringLiteral("its MD5 is %1, the list says %2 (changed or damaged since it was listed)")
                         .arg(QString::fromLatin1(fact.packedMd5.toHex()),
                              QString::fromLatin1(entry.packedMd5.toHex()));
        if (fact.packedSize != entry.packedSize)
            wrong << QStringLiteral("%1 bytes, the list says %2%3")
                         .arg(fact.packedSize)
                         .arg(entry.packedSize)
                         .arg(fact.packedSize < entry.packedSize ? QStringLiteral(" (cut short)") : QString());
        // Only the first fault of this chain is reported, because the later comparisons mean
        // something only if the earlier ones hold: content that was not fully unpacked has the MD5
        // and size of a part. The size is compared last, so that fault appears when the content
        // matches its MD5 but the list gives, say, 1000 bytes for a file of 900.
        if (fact.oversized)
            wrong << QStringLiteral("unpacks to more than the %1 bytes the list says").arg(entry.unpackedSize);
        else if (!fact.complete)
            wrong << QStringLiteral("does not unpack: %1").arg(fact.unpackError);
        else if (fact.fileMd5 != entry.fileMd5)
            wrong << QStringLiteral("unpacks to content with MD5 %1, the list says %2")
                         .arg(QString::fromLatin1(fact.fileMd5.toHex()), QString::fromLatin1(entry.fileMd5.toHex()));
        else if (entry.unpackedSize >= 0 && fact.fileSize != entry.unpackedSize)
            wrong << QStringLiteral("unpacks to %1 bytes, the list says %2").arg(fact.fileSize).arg(entry.unpackedSize);
        if (!wrong.isEmpty())
            faults << QStringLiteral("%1: %2").arg(where, wrong.join(QStringLiteral("; ")));
    }
    const QStringList extra = source.unlisted(profile, listed);
    for (const QString &path : extra)
        remarks << QStringLiteral("%1: not in the list (launchers never ask for it)")
                       .arg(source.describe(profile + QLatin1Char('/') + path));

    int indexed = 0;
    qint64 indexedBytes = 0;
    // Entries without an index id add nothing: of three files of 10, 20 and 30 bytes, with ids on
    // the first and last, 2 are indexed with 40 bytes.
    for (const ServedEntry &entry : served.entries()) {
        indexed += entry.indexId.isEmpty() ? 0 : 1;
        indexedBytes += entry.indexId.isEmpty() ? 0 : qMax<qint64>(entry.unpackedSize, 0);
    }
    if (indexed > 0) {
        ChunkCheck chunks(source, profile);
        Progress chunkProgress(QStringLiteral("verifying chunks"), served.entries().size(), indexedBytes,
                               progressMs, stderr);
        // Gets the same fault list as the steps above, so what it adds there counts in the outcome
        // too.
        chunks.run(served.entries(), chunkProgress, faults);
        chunkProgress.finish();
        for (const QString &path : source.unlisted(chunks.folder(), chunks.named()))
            remarks << QStringLiteral("%1: no index of the list names it (launchers never ask for it)")
                           .arg(source.describe(chunks.folder() + QLatin1Char('/') + path));
    }

    // Built last so that the count covers the chunk check as well. The files counted are the
    // usable lines: five lines with one refused give 4 files checked and at least 1 problem.
    result = QStringLiteral("%1: %2 files checked%3, %4 problems; signature %5")
                 .arg(profile)
                 .arg(requests.size())
                 .arg(indexed > 0 ? QStringLiteral(" (%1 also from chunks)").arg(indexed) : QString())
                 .arg(faults.size())
                 .arg(signature ? QStringLiteral("checked (%1)").arg(signature->describe())
                                : QStringLiteral("not checked (no signing key configured)"));
    return faults.isEmpty();
}
