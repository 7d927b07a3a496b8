/*
 * Writes a configuration file, constructs Settings, and compares the fields it fills, the lines it
 * logs and what save() leaves in the per-user store. A usable file is INI text passed through
 * qCompress, so most cases build text with ini(), compress it and hand it to writeCfg() before
 * Settings is constructed, since construction is when the file is read. Cases about the referral
 * or the login also put values in QSettings beforehand. Nothing may be carried between cases,
 * which is why init() and cleanup() replace both fixtures.
 */
#include "core/Settings.h"
#include "support/LogFile.h"
#include "support/ScratchWorkingDir.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QSettings>
#include <QtTest>

#include <memory>

// Settings reads "pelmora.cfg" from the working directory; every case gets a fresh
// folder and fresh per-user stores.
class TestSettings : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnvironment> environment;
    // Declared after the environment so that, even without cleanup(), it would be destroyed first.
    std::unique_ptr<ScratchWorkingDir> folder;

    // Needs the folder from init(). The QFile closes when the helper returns, so the bytes are on
    // disk before the caller constructs Settings.
    void writeCfg(const QByteArray &bytes)
    {
        QFile file(folder->filePath("pelmora.cfg"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // A null argument leaves its key out altogether, whereas an empty one would write the key with
    // no value. The result is plain text; callers compress it themselves.
    static QByteArray ini(const QString &projectId, const QString &launcher = "game.exe",
                          const QString &link = "https://account.example/reg")
    {
        QString text = "[game]\n";
        if (!projectId.isNull())
            text += "projectId=" + projectId + "\n";
        if (!launcher.isNull())
            text += "launcher=" + launcher + "\n";
        if (!link.isNull())
            text += "link_register=" + link + "\n";
        // The comma makes this a list: projectNumber() expects two entries back, without the
        // blank, and with the Cyrillic name intact.
        text += "file_list=game.exe, data/Основа.pak\n";
        return text.toUtf8();
    }

private slots:
    void init()
    {
        environment = std::make_unique<TestEnvironment>();
        folder = std::make_unique<ScratchWorkingDir>();
    }

    void cleanup()
    {
        folder.reset();
        environment.reset();
    }

    void projectNumber_data()
    {
        QTest::addColumn<QString>("projectId");
        QTest::addColumn<int>("number");
        QTest::newRow("dev") << "dev" << 64;
        QTest::newRow("numeric") << "12" << 12;
        // An identifier that is not a number gives 0 but leaves the configuration valid, so a zero
        // projectNumber alone does not mean a bad file.
        QTest::newRow("not a number") << "alpha" << 0;
        QTest::newRow("Dev is not dev") << "Dev" << 0;
    }

    void projectNumber()
    {
        QFETCH(QString, projectId);
        QFETCH(int, number);
        // qCompress puts the uncompressed length in four big-endian bytes ahead of the zlib data;
        // several invalid rows below tamper with that layout.
        writeCfg(qCompress(ini(projectId)));
        Settings settings;
        QVERIFY(settings.valid);
        QCOMPARE(settings.projectId, projectId);
        QCOMPARE(settings.projectNumber, number);
        QCOMPARE(settings.launcher, QStringLiteral("game.exe"));
        QCOMPARE(settings.fileList, (QStringList{"game.exe", "data/Основа.pak"}));
    }

    void invalidConfigurations_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("logLine");
        // Taken as a length field, the leading "[gam" is 0x5B67616D, a claim of 1533501805 bytes.
        QTest::newRow("uncompressed INI") << ini("12") << QString();
        // The length is passed explicitly because the zero bytes at the front would end a C
        // string: 4 bytes of size field, which says 64, and 15 of text make 19.
        QTest::newRow("corrupt stream") << QByteArray("\x00\x00\x00\x40garbage-garbage", 19) << QString();
        QTest::newRow("truncated stream") << qCompress(ini("12")).left(20) << QString();
        QTest::newRow("empty file") << QByteArray() << QString();
        QTest::newRow("no projectId") << qCompress(ini(QString())) << QString();
        QTest::newRow("no launcher") << qCompress(ini("12", QString())) << QString();
        QTest::newRow("no link_register") << qCompress(ini("12", "game.exe", QString())) << QString();
        // A valid stream whose size field claims a gigabyte would be allocated up front.
        QTest::newRow("claims a gigabyte") << QByteArray("\x40\x00\x00\x00", 4) + qCompress(ini("12")).mid(4)
                                           << QString();
        // Repeated bytes compress to a small file that inflates past 2 MiB. The filler follows
        // ";", an INI comment, so only its size can make the configuration invalid.
        QTest::newRow("inflates beyond any configuration")
            << qCompress(ini("12") + "\n;" + QByteArray(2 * 1024 * 1024, 'x') + "\n") << QString();
        // Here the file itself is big: level 0 stores without compressing, and 204800 bytes become
        // 273068 characters of base64.
        QTest::newRow("larger than any configuration")
            << qCompress(ini("12") + "\n;" + QByteArray(200 * 1024, 'y').toBase64() + "\n", 0) << QString();
    }

    void invalidConfigurations()
    {
        QFETCH(QByteArray, file);
        writeCfg(file);
        Settings settings;
        QVERIFY(!settings.valid);
        QCOMPARE(settings.projectNumber, 0);
    }

    void missingFileIsLogged()
    {
        // The log may already hold this line from an earlier case, so the test looks for an
        // increase of one, not for a total.
        const int before = LogFile::count("pelmora.cfg is not exists!");
        Settings settings;
        QVERIFY(!settings.valid);
        QCOMPARE(LogFile::count("pelmora.cfg is not exists!"), before + 1);
    }

    void unreadableFileIsLogged()
    {
        // A folder in place of the file exists but cannot be read as one (even for root).
        QVERIFY(QDir(folder->path()).mkdir("pelmora.cfg"));
        const int before = LogFile::count("can not open file cfg!");
        Settings settings;
        QVERIFY(!settings.valid);
        QCOMPARE(LogFile::count("can not open file cfg!"), before + 1);
    }

    void emptyFileListIsValid()
    {
        writeCfg(qCompress("[game]\nprojectId=7\nlauncher=g.exe\nlink_register=https://r\nfile_list=\n"));
        Settings settings;
        QVERIFY(settings.valid);
        // Joining accepts both an empty list and a list holding one empty string, either of which
        // an empty key may produce.
        QVERIFY(settings.fileList.join(QString()).isEmpty());
    }

    void referralIdIsAppended_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("referral");
        QTest::addColumn<QString>("expected");
        QTest::newRow("link with a query") << "https://a.example/reg?game=12" << "777" << "https://a.example/reg?game=12&rsuid=777";
        QTest::newRow("link without a query") << "https://a.example/reg" << "777" << "https://a.example/reg&rsuid=777";
        QTest::newRow("no referral") << "https://a.example/reg" << QString() << "https://a.example/reg";
    }

    void referralIdIsAppended()
    {
        QFETCH(QString, link);
        QFETCH(QString, referral);
        QFETCH(QString, expected);
        if (!referral.isNull()) {
            // ini() below uses project 12, so the entry for 13 is a decoy showing that the
            // referral is looked up by project. The block's end destroys orvane, which writes both
            // values out before Settings reads them.
            QSettings orvane("Vorlix", "Orvane");
            orvane.setValue("Games/ref/12", referral);
            orvane.setValue("Games/ref/13", "other project");
        }
        writeCfg(qCompress(ini("12", "game.exe", link)));
        Settings settings;
        QCOMPARE(settings.linkRegister, expected);
    }

    void rememberedLogin()
    {
        QSettings("Vorlix", "Pelmora").setValue("login", "игрок");
        writeCfg(qCompress(ini("12")));
        {
            // Each block is one run of the program: Settings loads the stored login, changes it
            // and saves before the store is read afresh.
            Settings settings;
            QCOMPARE(settings.login, QStringLiteral("игрок"));
            settings.login = "player2";
            settings.save();
        }
        QCOMPARE(QSettings("Vorlix", "Pelmora").value("login").toString(), QStringLiteral("player2"));
        {
            Settings settings;
            settings.login.clear();
            settings.save();
        }
        // Saving an empty login removes the key instead of storing an empty string.
        QVERIFY(!QSettings("Vorlix", "Pelmora").contains("login"));
    }

    void invalidConfigurationNeverSaves()
    {
        QSettings("Vorlix", "Pelmora").setValue("login", "kept");
        Settings settings; // no pelmora.cfg
        // On a valid configuration this would remove the stored login, as rememberedLogin() shows,
        // so finding "kept" afterwards proves that save() did nothing.
        settings.login.clear();
        settings.save();
        QCOMPARE(QSettings("Vorlix", "Pelmora").value("login").toString(), QStringLiteral("kept"));
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
