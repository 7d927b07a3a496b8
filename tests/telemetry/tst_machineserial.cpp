/*
 * Checks how the machine serial is validated, made, stored and reused, mostly by running
 * serial_printer and reading its lines. A case prepares the settings store, starts the printer,
 * which inherits this process's environment, and then looks at three traces: the printed serial,
 * the stored one and the handed-over records. Most cases pass --no-wmi, so the expected serial can
 * be worked out here from the hardware address alone. The last one uses the machine's real facts
 * and rebuilds the digest from the record.
 */
#include "telemetry/MachineSerial.h"
#include "support/HandOverRecords.h"
#include "support/LogFile.h"
#include "support/TestEnvironment.h"
#include "telemetry/GetHwInfo.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <memory>

// The serial lives for a whole process, so every case that makes or reads one runs
// serial_printer as a process of its own, in the case's private settings stores.
namespace {

const QString serialPrinterPath = QStringLiteral(SERIAL_PRINTER_PATH);
// The digest of no bytes at all, expected as the serial when neither the board, the BIOS nor a
// network interface contributes any text.
constexpr char emptyMd5[] = "d41d8cd98f00b204e9800998ecf8427e";

QByteArray md5Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

// One line per machineSerial() call of the printer.
QList<QByteArray> runPrinter(const QStringList &arguments, const QString &program = serialPrinterPath)
{
    QProcess printer;
    printer.start(program, arguments);
    // Covers a program that does not start, runs longer than a minute, crashes or returns an
    // error. The message comes back as the one line of the list, so the caller's comparison fails
    // and shows what the printer wrote to standard error.
    if (!printer.waitForFinished(60000) || printer.exitStatus() != QProcess::NormalExit ||
        printer.exitCode() != 0)
        return {"printer failed: " + printer.readAllStandardError()};
    // "a\nb\n" splits into "a", "b" and an empty piece; removing the last one leaves one entry per
    // printed serial.
    QList<QByteArray> lines = printer.readAllStandardOutput().split('\n');
    lines.removeLast(); // after the last line break
    return lines;
}

// Returned as a QVariant, so a missing key is an invalid value and converts to an empty string.
QVariant storedSerial()
{
    QSettings store("Vorlix", "Orvane");
    return store.value("serialNumber");
}

void storeSerial(const QString &text)
{
    // The QSettings object ends with the function, and its destructor writes pending changes out.
    // The printer started afterwards therefore finds the value in the file.
    QSettings store("Vorlix", "Orvane");
    store.setValue("serialNumber", text);
}

// The record left when no query can be made: the board is asked first, fails at step 6, and the
// BIOS is not asked after that.
const QJsonObject boardUnavailable{{"action", "wmi_error"}, {"class", "Win32_BaseBoard"}, {"code", "6"}};

} // namespace

// A fresh TestEnvironment for each row keeps a serial stored by one from being found by the next,
// which would turn a case of making a serial into one of reading it.
class TestMachineSerial : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnvironment> environment;

private slots:
    void init() { environment = std::make_unique<TestEnvironment>(); }
    void cleanup() { environment.reset(); }

    void isSerial_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("lower case") << "0123456789abcdef0123456789abcdef" << true;
        QTest::newRow("upper case") << "0123456789ABCDEF0123456789ABCDEF" << true;
        QTest::newRow("mixed case") << "0123456789aBcDeF0123456789AbCdEf" << true;
        QTest::newRow("31 digits") << "0123456789abcdef0123456789abcde" << false;
        QTest::newRow("33 digits") << "0123456789abcdef0123456789abcdef0" << false;
        // This text and the look-alike below have the right length of 32, so the characters alone
        // must make them fail. In the look-alike the first "a" is the Cyrillic letter.
        QTest::newRow("not hex") << "0123456789abcdefg123456789abcdef" << false;
        QTest::newRow("cyrillic look-alike")
            << QString::fromUtf8("0123456789аbcdef0123456789abcdef") << false;
        // 32 good digits and a line break. A pattern ending in "$" can accept this, since "$" may
        // also match just before a final line break.
        QTest::newRow("line break after") << "0123456789abcdef0123456789abcdef\n" << false;
        // The space and 31 digits make 32 characters, so a check of the length alone would let it
        // pass.
        QTest::newRow("space before") << " 0123456789abcdef0123456789abcde" << false;
        QTest::newRow("empty") << "" << false;
    }

    void isSerial()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        // The "::" is needed: inside the class the plain name means this test slot, which takes no
        // arguments.
        QCOMPARE(::isSerial(text), valid);
    }

    void validStoredSerialIsUsedAsItIs_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::newRow("lower case") << "5d41402abc4b2a76b9719d911017c592";
        QTest::newRow("upper case") << "5D41402ABC4B2A76B9719D911017C592";
    }

    void validStoredSerialIsUsedAsItIs()
    {
        QFETCH(QString, stored);
        storeSerial(stored);
        const int queries = LogFile::count("Error getting WMI data:");
        // Without system information any query would leave a log line and a record.
        QCOMPARE(runPrinter({"--no-wmi"}), QList<QByteArray>{stored.toUtf8()});
        // Neither the printed nor the stored text changes case; an upper-case serial is not turned
        // into the lower-case form that a new one would have.
        QCOMPARE(storedSerial().toString(), stored);
        QVERIFY(HandOverRecords::params().isEmpty());
        QCOMPARE(LogFile::count("Error getting WMI data:"), queries);
    }

    void invalidStoredSerialIsReplaced_data()
    {
        QTest::addColumn<QVariant>("stored");
        // An invalid QVariant means that nothing is stored, while the next row stores an empty
        // text. Both must lead to a new serial.
        QTest::newRow("none") << QVariant();
        QTest::newRow("empty") << QVariant("");
        QTest::newRow("31 digits") << QVariant("5d41402abc4b2a76b9719d911017c59");
        QTest::newRow("33 digits") << QVariant("5d41402abc4b2a76b9719d911017c5920");
        QTest::newRow("not hex") << QVariant("5d41402abc4b2a76b9719d911017c59x");
    }

    void invalidStoredSerialIsReplaced()
    {
        QFETCH(QVariant, stored);
        if (stored.isValid())
            storeSerial(stored.toString());
        const QString mac = firstHardwareAddress();
        // With --no-wmi the board and BIOS add nothing, so the digest input is just the address.
        const QByteArray expected = md5Hex(mac.toUtf8()); // the hardware address alone

        QCOMPARE(runPrinter({"--no-wmi"}), QList<QByteArray>{expected});
        QCOMPARE(storedSerial().toString(), QString::fromLatin1(expected));
        const QJsonObject generated{{"action", "generate_sn"}, {"MAC", mac}};
        // The failed board query is handed over first, then the record of the serial that was
        // made.
        QCOMPARE(HandOverRecords::params(), (QList<QJsonObject>{boardUnavailable, generated}));
    }

    void serialIsCachedForTheProcess_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::newRow("made") << "";
        QTest::newRow("read") << "5d41402abc4b2a76b9719d911017c592";
    }

    // "made" starts with an empty store and leaves two records, the failed query and the new
    // serial; "read" finds a valid serial and leaves none. A second making of the serial would
    // raise the number.
    void serialIsCachedForTheProcess()
    {
        QFETCH(QString, stored);
        if (!stored.isEmpty())
            storeSerial(stored);
        const QByteArray first = stored.isEmpty() ? md5Hex(firstHardwareAddress().toUtf8()) : stored.toUtf8();
        const int records = stored.isEmpty() ? 2 : 0;

        // The store changes between the two calls; the second still gives the first's serial.
        QCOMPARE(runPrinter({"--no-wmi", "--change-store", "0123456789abcdef0123456789abcdef"}),
                 (QList<QByteArray>{first, first}));
        // The second call does not write the first serial back over the changed store.
        QCOMPARE(storedSerial().toString(), QStringLiteral("0123456789abcdef0123456789abcdef"));
        QCOMPARE(HandOverRecords::params().size(), records);
    }

    void unwritableStoreKeepsTheSerialForTheProcess()
    {
        // The store's file replaced by a folder can be neither read nor written, even by root.
        QVERIFY(QDir().mkpath(environment->configHome() + "/Vorlix/Orvane.conf"));
        const QByteArray expected = md5Hex(firstHardwareAddress().toUtf8());
        QCOMPARE(runPrinter({"--no-wmi", "--change-store", "0123456789abcdef0123456789abcdef"}),
                 (QList<QByteArray>{expected, expected}));
        QVERIFY(QFileInfo(environment->configHome() + "/Vorlix/Orvane.conf").isDir());
    }

    void onlyLoopbackAndNoWmiGiveTheDigestOfNothing()
    {
        // A network namespace of its own has a loopback interface and nothing else.
        if (QProcess::execute("unshare", {"-rn", "true"}) != 0)
            QSKIP("no network namespaces for this user here");
        // The printer becomes an argument of unshare, which runs it in the new namespaces. The
        // record below still has its "MAC" key, with an empty value.
        QCOMPARE(runPrinter({"-rn", serialPrinterPath, "--no-wmi"}, "unshare"), QList<QByteArray>{emptyMd5});
        QCOMPARE(storedSerial().toString(), QString::fromLatin1(emptyMd5));
        const QJsonObject generated{{"action", "generate_sn"}, {"MAC", ""}};
        QCOMPARE(HandOverRecords::params(), (QList<QJsonObject>{boardUnavailable, generated}));
    }

    void firstProcessMakesTheSerialAndLaterOnesReuseIt()
    {
        // This machine's real facts, in two processes one after the other.
        const QList<QByteArray> first = runPrinter({});
        QCOMPARE(first.size(), 1);
        const QByteArray serial = first.first();
        QVERIFY2(QRegularExpression("^[0-9a-f]{32}$").match(QString::fromLatin1(serial)).hasMatch(), serial);
        QCOMPARE(storedSerial().toString(), QString::fromLatin1(serial));

        QList<QJsonObject> generated;
        const QList<QJsonObject> sent = HandOverRecords::params();
        for (const QJsonObject &params : sent) {
            // Failed queries are tolerated here, since some machines have no board or BIOS data,
            // but other kinds of record are not.
            if (params.value("action") == "generate_sn")
                generated.append(params);
            else
                QCOMPARE(params.value("action").toString(), QStringLiteral("wmi_error"));
        }
        QCOMPARE(generated.size(), 1);
        const QJsonObject facts = generated.first();
        QCOMPARE(facts.value("MAC").toString(), firstHardwareAddress());
        // The firmware tables answer where the system has them (not in most virtual machines).
        QCOMPARE(facts.contains("Product"), QFile::exists("/sys/class/dmi/id/board_name"));
        QByteArray seed;
        // The order must be that of the digest input in generateSerial(). A key missing from the
        // record gives an empty string and so adds nothing to the seed.
        for (const char *key : {"SerialNumber", "Product", "Version", "ReleaseDate", "MAC"})
            seed += facts.value(key).toString().toUtf8();
        QCOMPARE(serial, md5Hex(seed));
        qInfo().noquote() << "this machine's serial:" << serial << "from"
                          << QJsonDocument(facts).toJson(QJsonDocument::Compact);

        // The second process finds the stored serial: it prints the same line, makes no query that
        // leaves a record and hands over no second generate_sn.
        QCOMPARE(runPrinter({}), QList<QByteArray>{serial});
        QCOMPARE(HandOverRecords::params(), sent); // nothing new
        QCOMPARE(storedSerial().toString(), QString::fromLatin1(serial));
    }
};

QTEST_GUILESS_MAIN(TestMachineSerial)
#include "tst_machineserial.moc"
