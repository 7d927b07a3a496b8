#include "PublishFixture.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QtTest>

namespace PublishFixture {

Run run(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(PELMORA_TOOLS_DIR "/pelmora-publish"), arguments);
    if (!process.waitForFinished(120000))
        return {-1, {}, {}};
    return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

void put(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

QByteArray md5Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

} // namespace PublishFixture
