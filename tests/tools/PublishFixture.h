#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// What the publishing tool's tests share: running it, and writing and hashing files.
namespace PublishFixture {

struct Run {
    int exitCode;
    QByteArray out;
    QByteArray err;
};

// pelmora-publish with `arguments`, to its end (exit code -1 after two minutes).
Run run(const QStringList &arguments);

// Writes `bytes` to `path`, making its folders; a failure fails the current test.
void put(const QString &path, const QByteArray &bytes);

QByteArray md5Hex(const QByteArray &bytes);

// The `number`th of many paths of about 4,000 bytes (15 folders of 250-byte names and
// a file name), as long as an absolute path on Linux leaves room for below a
// temporary folder: a few thousand of them make a list of tens of megabytes.
QString longPath(int number);

// Points the symbolic link `link` at `target` (as the link reads, relative or not) in
// one step: a new link is made beside it and renamed over it, as `ln -s` and `mv -T`
// do for an operator. A failure fails the current test.
void switchLink(const QString &link, const QString &target);

} // namespace PublishFixture
