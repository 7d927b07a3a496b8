/*
 * Runs the publishing tool as a separate command against a scratch folder and checks its exit
 * codes, its messages and the files it leaves. Before each test, and before each data row, the
 * folder is emptied, a key pair is made and profile 10 is published signed, so a test starts from
 * a valid signature and may spoil it freely. The table-driven tests name a kind of damage or an
 * argument list in a row, and the matching function applies it and compares the reported problem.
 * The rest cover key creation, staged and held roots, and publishing without a key.
 */
#include "PublishFixture.h"
#include "support/StaticWebServer.h"
#include "support/TestFiles.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

// pelmora-publish keygen, --sign-key and verify --public-key: real keys, real
// publications, damaged on purpose, checked from the folder and over HTTP.
using namespace PublishFixture;

class TestPublishSign : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString path(const QString &name) const { return dir.filePath(name); }
    QString profile(const QString &root = "www", const QString &id = "10") const
    {
        // The common stem of a profile's files: callers append ".hash", ".list" or ".sig". With
        // the defaults it ends in www/ov/pelmora/10_bz.
        return path(root) + "/ov/pelmora/" + id + "_bz";
    }

    // keygen's whole standard output, less surrounding whitespace, is taken as the key, so
    // anything else printed there would fail the tests that compare it.
    static QByteArray publicKeyOf(const Run &keygen) { return keygen.out.trimmed(); }

    // A failed QVERIFY2 here returns only from this helper. The caller goes on, though the test is
    // already marked as failed.
    void makeKey(const QString &name)
    {
        const Run made = run({"keygen", path(name + ".key"), path(name + ".pub")});
        QVERIFY2(made.exitCode == 0, made.err.constData());
    }

    // Options go before the three positional arguments: client folder, web root, profile number.
    // The client folder is the same for every root, so two calls with different roots or numbers
    // publish the same files.
    void publish(const QStringList &options, const QString &root = "www", const QString &id = "10")
    {
        const Run published = run(options + QStringList{path("client"), path(root), id});
        QVERIFY2(published.exitCode == 0, published.err.constData());
    }

private slots:
    void init()
    {
        QVERIFY(dir.isValid());
        // This deletes the folder itself as well as its contents, so it has to be created again
        // before anything is written. Without the wipe, keygen would refuse to replace the
        // signer.key left by the previous test.
        QDir(dir.path()).removeRecursively();
        QDir().mkpath(dir.path());
        put(path("client/game.exe"), TestFiles::noise(50000, 3));
        // A non-ASCII name and content take the Cyrillic path through every publication. In UTF-8
        // the repeated text is 11 bytes, so the file holds 22000.
        put(path("client/data/Карта.pak"), QByteArray("карта ").repeated(2000));
        makeKey("signer");
        publish({"--sign-key", path("signer.key")});
    }

    void keygenMakesAPrivateKeyAndPrintsThePublicOne()
    {
        const Run made = run({"keygen", path("new.key"), path("new.pub")});
        QCOMPARE(made.exitCode, 0);
        QVERIFY2(QRegularExpression("^[0-9a-f]{64}$").match(QString::fromLatin1(publicKeyOf(made))).hasMatch(),
                 made.out.constData());
        QCOMPARE(TestFiles::read(path("new.pub")).trimmed(), publicKeyOf(made));
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                          QFile::WriteOther | QFile::ExeOther;
        // Qt also reports the current user's own access bits, so the value is masked before
        // comparing. What remains must be exactly owner read and write: one group or other bit
        // would make the two sides differ.
        QCOMPARE(QFileInfo(path("new.key")).permissions() & (others | QFile::ReadOwner | QFile::WriteOwner),
                 QFile::ReadOwner | QFile::WriteOwner);
        // The secret half is printed nowhere.
        const QByteArray secret = TestFiles::read(path("new.key")).split('\n').value(1);
        // The secret is the second line of the key file. value(1) gives an empty array if that
        // line is absent, and contains() is true for an empty array, so the length is checked
        // before the search below.
        QCOMPARE(secret.size(), 64);
        QVERIFY(!made.out.contains(secret) && !made.err.contains(secret));
        // Two key pairs differ; an existing secret key is never replaced.
        QVERIFY(TestFiles::read(path("signer.pub")) != TestFiles::read(path("new.pub")));
        // The public file is left out here, so the refusal can only concern the secret key that
        // already exists.
        const Run again = run({"keygen", path("new.key")});
        QCOMPARE(again.exitCode, 1);
        QVERIFY2(again.err.contains("cannot create it"), again.err.constData());
        QCOMPARE(TestFiles::read(path("new.key")).split('\n').value(1), secret);
    }

    // Each case damages the signed publication (or checks it with another key) and
    // says what verify must report.
    void verifyChecksTheSignature_data()
    {
        // An empty "problem" means verify must succeed. Three kinds of damage run both from the
        // folder and over HTTP and five from the folder only, eleven rows in all.
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("overHttp");
        QTest::addColumn<QByteArray>("problem");
        for (const bool overHttp : {false, true}) {
            const char *where = overHttp ? ", HTTP" : ", folder";
            QTest::newRow(qPrintable(QString("intact") + where)) << "none" << overHttp << QByteArray();
            QTest::newRow(qPrintable(QString("tampered hash") + where))
                << "hash" << overHttp << QByteArray("the .hash says");
            QTest::newRow(qPrintable(QString("truncated signature") + where))
                << "truncate" << overHttp << QByteArray("cut short");
        }
        QTest::newRow("list and hash changed together") << "list" << false << QByteArray("signs MD5");
        QTest::newRow("signature of another profile")
            << "profile" << false << QByteArray("signed for profile 11_bz, not 10_bz");
        QTest::newRow("checked with another key") << "key" << false << QByteArray("does not hold under key");
        QTest::newRow("signature flipped") << "flip" << false << QByteArray("does not hold under key");
        QTest::newRow("no signature") << "remove" << false << QByteArray("10_bz.sig: missing");
    }

    void verifyChecksTheSignature()
    {
        QFETCH(QString, damage);
        QFETCH(bool, overHttp);
        QFETCH(QByteArray, problem);
        const QString signature = profile() + ".sig";
        QString publicKey = path("signer.pub");
        if (damage == "hash") {
            // The list stays as published, so it no longer matches its .hash.
            put(profile() + ".hash", md5Hex("another list"));
        } else if (damage == "truncate") {
            put(signature, TestFiles::read(signature).left(100));
        } else if (damage == "list") {
            // Dropping the first line and recomputing .hash leaves the two files in agreement with
            // each other. Only the signature, which still names the MD5 of the old list, gives the
            // change away.
            const QByteArray list = TestFiles::read(profile() + ".list").split('\n').mid(1).join('\n');
            put(profile() + ".list", list);
            put(profile() + ".hash", md5Hex(list));
        } else if (damage == "profile") {
            // The foreign signature is genuine and made with the same key, but for profile 11 in a
            // separate root. The profile named inside it is what must be compared.
            publish({"--sign-key", path("signer.key")}, "other", "11");
            put(signature, TestFiles::read(profile("other", "11") + ".sig"));
        } else if (damage == "key") {
            makeKey("stranger");
            publicKey = path("stranger.pub");
        } else if (damage == "flip") {
            QByteArray bytes = TestFiles::read(signature);
            // The marker is 8 characters long, so this lands 22 characters into the text after it.
            // Swapping 'a' for 'b', and anything else for 'a', guarantees that the byte changes.
            const int at = bytes.indexOf("ed25519 ") + 30;
            bytes[at] = bytes[at] == 'a' ? 'b' : 'a';
            put(signature, bytes);
        } else if (damage == "remove") {
            QVERIFY(QFile::remove(signature));
        }
        // Declared outside the branch so that the server lives through both verify runs and can
        // still be asked for its request count at the end.
        std::unique_ptr<StaticWebServer> server;
        QString where = path("www");
        if (overHttp) {
            server = std::make_unique<StaticWebServer>(path("www"));
            QVERIFY(server->isRunning());
            where = server->url().toString();
        }
        const Run checked = run({"verify", "--public-key", publicKey, where, "10"});
        if (problem.isEmpty()) {
            QVERIFY2(checked.exitCode == 0, checked.err.constData());
            // The success message names the key by its first eight characters, which are taken
            // here from the public key file.
            QVERIFY2(checked.out.contains("signature checked (Ed25519, key " + TestFiles::read(path("signer.pub")).left(8)),
                     checked.out.constData());
        } else {
            QCOMPARE(checked.exitCode, 1);
            QVERIFY2(checked.err.contains("signature: ") && checked.err.contains(problem), checked.err.constData());
        }
        // Without a key the signature is not looked at.
        const Run unchecked = run({"verify", where, "10"});
        // Only the text is compared, not the exit code, because rows with a damaged .hash pass
        // through here too.
        QVERIFY(unchecked.out.contains("signature not checked"));
        // Two verify runs but one request: the run with a key fetched the signature once, and the
        // run without one never asked for it.
        if (server)
            QCOMPARE(server->requestCount(".sig"), 1);
    }

    void theKeyIsGivenAsTextOrFile()
    {
        const QString key = QString::fromLatin1(TestFiles::read(path("signer.pub")).trimmed());
        // Three spellings of one key: lowercase hex, uppercase hex and the name of a file holding
        // it.
        for (const QString &given : {key, key.toUpper(), path("signer.pub")}) {
            const Run checked = run({"verify", "--public-key", given, path("www"), "10"});
            QVERIFY2(checked.exitCode == 0, checked.err.constData());
        }
    }

    void stagedAndHeldProfilesAreSigned()
    {
        const QByteArray liveSignature = TestFiles::read(profile() + ".sig");
        // The third line of a signature carries its time. The comparison below skips the first
        // five characters of that line and reads the rest as a number. Text that is not a number
        // would read as 0 and fail the "later" check.
        const QByteArray liveTime = liveSignature.split('\n').value(2);
        QTest::qWait(1100); // a later second for the staged release
        put(path("client/readme.txt"), "v2\n");
        publish({"--sign-key", path("signer.key"), "--stage", path("stage")});
        QCOMPARE(TestFiles::read(profile() + ".sig"), liveSignature); // nothing live changed
        const QByteArray stagedTime = TestFiles::read(profile("stage") + ".sig").split('\n').value(2);
        QVERIFY(stagedTime.mid(5).toLongLong() > liveTime.mid(5).toLongLong());

        const Run held = run({"hold", "--sign-key", path("signer.key"), "--stage", path("hold"), path("www"), "10"});
        QVERIFY2(held.exitCode == 0, held.err.constData());
        // The hold keeps the live release's time, so the staged release is not older.
        QCOMPARE(TestFiles::read(profile("hold") + ".sig").split('\n').value(2), liveTime);
        for (const char *root : {"stage", "hold"}) {
            const Run checked = run({"verify", "--public-key", path("signer.pub"), path(root), "10"});
            QVERIFY2(checked.exitCode == 0, checked.err.constData());
        }
        // A hold made without the key carries no signature of the live release.
        const Run unsigned_ = run({"hold", "--stage", path("hold2"), path("www"), "10"});
        QVERIFY2(unsigned_.exitCode == 0, unsigned_.err.constData());
        // The live profile is signed at this point, so a .sig in this root could only have been
        // carried over from it.
        QVERIFY(!QFile::exists(profile("hold2") + ".sig"));
    }

    // The new file changes the list, so the old signature would name an MD5 that no longer
    // applies. The run still succeeds, but it must report the removal on standard error.
    void publishingWithoutTheKeyDropsTheOldSignature()
    {
        put(path("client/readme.txt"), "v2\n");
        const Run published = run({path("client"), path("www"), "10"});
        QCOMPARE(published.exitCode, 0);
        QVERIFY2(published.err.contains("10_bz.sig: removed"), published.err.constData());
        QVERIFY(!QFile::exists(profile() + ".sig"));
    }

    // KEYS, CLIENT and WWW are placeholders that the test function replaces with real paths. The
    // signing runs that reject a key file expect exit code 1; the verify and keygen rows, where
    // the arguments themselves are refused, expect 2.
    void refusesUnsuitableKeys_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("public key to sign with") << QStringList{"--sign-key", "KEYS/signer.pub", "CLIENT", "WWW", "10"}
                                                 << QByteArray("not a secret key") << 1;
        QTest::newRow("secret key others can read") << QStringList{"--sign-key", "KEYS/shared.key", "CLIENT", "WWW", "10"}
                                                    << QByteArray("chmod 600") << 1;
        QTest::newRow("no such secret key") << QStringList{"--sign-key", "KEYS/none.key", "CLIENT", "WWW", "10"}
                                            << QByteArray("cannot read it") << 1;
        QTest::newRow("public key too short") << QStringList{"verify", "--public-key", "abcd", "WWW", "10"}
                                              << QByteArray("64 hex digits") << 2;
        QTest::newRow("secret key file to verify with")
            << QStringList{"verify", "--public-key", "KEYS/signer.key", "WWW", "10"} << QByteArray("not a public key") << 2;
        QTest::newRow("signing while verifying") << QStringList{"verify", "--sign-key", "KEYS/signer.key", "WWW", "10"}
                                                 << QByteArray("usage:") << 2;
        QTest::newRow("keygen without a file") << QStringList{"keygen"} << QByteArray("usage:") << 2;
    }

    void refusesUnsuitableKeys()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, message);
        QFETCH(int, exitCode);
        // QFile::copy does not overwrite, so this relies on init() having emptied the folder
        // before each row. The copy holds a valid key, which leaves the added group read bit as
        // the only reason to refuse it.
        QVERIFY(QFile::copy(path("signer.key"), path("shared.key")));
        QVERIFY(QFile::setPermissions(path("shared.key"), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        // Kept to show that a refused run leaves the published signature byte for byte as it was.
        const QByteArray before = TestFiles::read(profile() + ".sig");
        for (QString &argument : arguments) {
            // For example, "KEYS/signer.pub" becomes the path of signer.pub in the scratch folder,
            // while "abcd" and the option names pass through unchanged.
            argument.replace("KEYS", dir.path());
            argument.replace("CLIENT", path("client"));
            argument.replace("WWW", path("www"));
        }
        const Run result = run(arguments);
        QCOMPARE(result.exitCode, exitCode);
        QVERIFY2(result.err.contains(message), result.err.constData());
        QCOMPARE(TestFiles::read(profile() + ".sig"), before);
    }
};

// Supplies main() with a QCoreApplication, so no display is needed. The .moc include below is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestPublishSign)
#include "tst_publishsign.moc"
