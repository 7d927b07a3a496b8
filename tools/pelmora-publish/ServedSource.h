#pragma once

#include "StreamCheck.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

class Progress;

// Where `verify` reads a profile from: a web root on this computer, or an update
// server over HTTP. Resources are named relative to the update directory
// ("10_bz.hash", "10_bz.list", "10_bz/data/a.pak").
class ServedSource {
public:
    // One stream to check, and the bounds the list sets: a stream longer than
    // `packedSize` is read no further (its facts then carry a readError), and one whose
    // content outgrows `maxFileSize` is unpacked no further (-1: no bound).
    struct StreamRequest {
        QString name;
        qint64 packedSize = 0;
        qint64 maxFileSize = -1;
    };

    static QString overlongProblem(qint64 packedSize)
    {
        return QStringLiteral("longer than the %1 bytes the list says").arg(packedSize);
    }

    virtual ~ServedSource() = default;

    // Where a resource is read from, as a message names it.
    virtual QString describe(const QString &name) const = 0;

    // The whole resource, at most `maxBytes`. False with `problem` set when it cannot
    // be had (missing, refused, larger than the bound).
    virtual bool readWhole(const QString &name, qint64 maxBytes, QByteArray &bytes, QString &problem) = 0;

    // Up to `length` bytes of a resource from `offset` on: fewer when it ends sooner,
    // none when it ends before `offset`. `size` gets the resource's whole size when the
    // answer tells it, -1 otherwise. False with `problem` set when it cannot be had.
    virtual bool readRange(const QString &name, qint64 offset, qint64 length, QByteArray &bytes, qint64 &size,
                           QString &problem) = 0;

    // Checks every stream, up to `jobs` at a time; `facts` gets one entry per request,
    // in order. Each finished stream counts in `progress`.
    virtual void checkStreams(const QVector<StreamRequest> &requests, int jobs, QVector<StreamFacts> &facts,
                              Progress &progress) = 0;

    // Files below `folder` that `listed` does not name (relative to the folder), when
    // the source can list folders at all.
    virtual QStringList unlisted(const QString &folder, const QStringList &listed)
    {
        Q_UNUSED(folder)
        Q_UNUSED(listed)
        return {};
    }
};
