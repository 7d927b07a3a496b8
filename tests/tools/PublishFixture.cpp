/*
 * Runs the publishing tool and prepares files, hashes and links for its tests.
 */
#include "PublishFixture.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QtTest>

#include <filesystem>
#include <system_error>

namespace PublishFixture {

Run run(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(PELMORA_TOOLS_DIR "/pelmora-publish"), arguments);
    // False also when the program could not be started, so -1 covers that case too.
    if (!process.waitForFinished(120000))
        return {-1, {}, {}};
    return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

void put(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A failed check returns from this function only; the caller runs on.
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

QByteArray md5Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

QString longPath(int number)
{
    QString path;
    for (int level = 0; level < 15; ++level)
        path += QString::number(level).rightJustified(250, 'd') + '/';
    // 15 levels of 251 bytes and a name of 200 make 3,965 bytes; number 7 ends in 199 "f" and "7".
    return path + QString::number(number).rightJustified(200, 'f');
}

void switchLink(const QString &link, const QString &target)
{
    namespace fs = std::filesystem;
    const fs::path next = fs::u8path((link + ".next").toStdString());
    std::error_code error;
    // A link left by an interrupted switch would make create_symlink fail.
    fs::remove(next, error);
    fs::create_symlink(fs::u8path(target.toStdString()), next, error);
    QVERIFY2(!error, error.message().c_str());
    fs::rename(next, fs::u8path(link.toStdString()), error);
    QVERIFY2(!error, error.message().c_str());
}

} // namespace PublishFixture
