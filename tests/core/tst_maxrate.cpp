/*
 * Checks how a download cap in KiB/s is found: turning text into a number, fetching the switch's
 * raw text, and choosing between the switch and the stored setting. The parse and switchValue
 * tables test the first two steps alone. The chosenCap table stores a setting, builds Settings and
 * Args, and then compares both the number MaxRate::chosen() returns and the lines it adds to the
 * log. The environment and the working folder are renewed for each data row, so one row's stored
 * setting does not reach the next.
 */
#include "core/Args.h"
#include "core/MaxRate.h"
#include "core/Settings.h"
#include "support/LogFile.h"
#include "support/ScratchWorkingDir.h"
#include "support/TestEnvironment.h"

#include <QSettings>
#include <QtTest>

#include <memory>

// The player's rate cap: the switch's and the setting's values, and which one wins.
class TestMaxRate : public QObject {
    Q_OBJECT

    static constexpr char capLine[] = "Скорость скачивания ограничена:";
    static constexpr char refusedLine[] = "Неверное ограничение скорости";

    std::unique_ptr<TestEnvironment> environment;
    std::unique_ptr<ScratchWorkingDir> folder;

private slots:
    void init()
    {
        environment = std::make_unique<TestEnvironment>();
        folder = std::make_unique<ScratchWorkingDir>();
    }

    void cleanup()
    {
        // Released in the reverse of the order init() made them, so the folder goes while the
        // environment it was created in still exists.
        folder.reset();
        environment.reset();
    }

    void parse_data()
    {
        QTest::addColumn<QString>("text");
        // Zero is the result for refused text, so a cap of "0" and a malformed one look the same
        // to the caller.
        QTest::addColumn<qint64>("kib");
        QTest::newRow("one") << "1" << qint64(1);
        QTest::newRow("typical") << "2000" << qint64(2000);
        // 1048576 is 1024 * 1024 and still accepted; the next row shows that one more is refused,
        // not clamped to the limit.
        QTest::newRow("largest") << "1048576" << qint64(1048576);
        QTest::newRow("one past the largest") << "1048577" << qint64(0);
        // The number does not fit a qint64, whose largest value has nineteen digits, so a
        // conversion that overflows has to end as 0 too.
        QTest::newRow("far too large") << "99999999999999999999999" << qint64(0);
        QTest::newRow("zero") << "0" << qint64(0);
        QTest::newRow("negative") << "-5" << qint64(0);
        // QString's own number conversion accepts a plus sign, leading zeros and surrounding
        // blanks, so these rows hold parse() to a stricter form.
        QTest::newRow("plus sign") << "+5" << qint64(0);
        QTest::newRow("leading zero") << "0500" << qint64(0);
        QTest::newRow("empty") << "" << qint64(0);
        QTest::newRow("blank around") << " 500" << qint64(0);
        QTest::newRow("trailing blank") << "500 " << qint64(0);
        QTest::newRow("unit") << "500k" << qint64(0);
        QTest::newRow("fraction") << "1.5" << qint64(0);
        QTest::newRow("hexadecimal") << "0x10" << qint64(0);
        QTest::newRow("exponent") << "1e3" << qint64(0);
        QTest::newRow("word") << "fast" << qint64(0);
        // QChar::isDigit() is true for these Arabic-Indic digits, so a check built on it would let
        // them through.
        QTest::newRow("other digits") << QString::fromUtf8("٥٠٠") << qint64(0);
        QTest::newRow("thousands separator") << "2,000" << qint64(0);
    }

    void parse()
    {
        QFETCH(QString, text);
        QFETCH(qint64, kib);
        QCOMPARE(MaxRate::parse(text), kib);
    }

    void switchValue_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("given");
        QTest::newRow("absent") << QStringList{"-silent"} << QString() << false;
        QTest::newRow("with a value") << QStringList{"-silent", "-maxrate=300"} << "300" << true;
        QTest::newRow("the later one wins") << QStringList{"-maxrate=300", "-maxrate=700"} << "700" << true;
        QTest::newRow("without its value") << QStringList{"-maxrate"} << "" << true;
        QTest::newRow("empty value") << QStringList{"-maxrate="} << "" << true;
        // Only the first "=" ends the name; the blank and the second "=" belong to the value.
        QTest::newRow("value kept as written") << QStringList{"-maxrate= 5=6"} << " 5=6" << true;
        QTest::newRow("other capitals") << QStringList{"-MaxRate=300"} << QString() << false;
        // Sharing the prefix "-maxrate" is not enough: the name must end there or be followed by
        // "=".
        QTest::newRow("a longer name") << QStringList{"-maxrates=300", "-maxrate300"} << QString() << false;
    }

    void switchValue()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, value);
        QFETCH(bool, given);
        // The lookups below are static, so they see these arguments only because args was
        // constructed first.
        Args args(arguments, nullptr);
        const QString found = Args::value(Args::maxRateSwitch);
        // QString's == treats null and empty as equal, so comparing with value cannot tell an
        // absent switch from one without a value; isNull() can.
        QCOMPARE(!found.isNull(), given);
        QCOMPARE(found, value);
        // Presence tests are untouched by values.
        QCOMPARE(Args::silent(), arguments.contains("-silent"));
    }

    // The switch wins over the setting; a refused value counts as not given and says so.
    void chosenCap_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<qint64>("kib");
        QTest::addColumn<int>("refusals");
        QTest::newRow("neither") << QStringList{"-silent"} << QVariant() << qint64(0) << 0;
        QTest::newRow("switch") << QStringList{"-maxrate=2000"} << QVariant() << qint64(2000) << 0;
        QTest::newRow("setting") << QStringList{} << QVariant("750") << qint64(750) << 0;
        QTest::newRow("setting stored as a number") << QStringList{} << QVariant(640) << qint64(640) << 0;
        QTest::newRow("switch over setting")
            << QStringList{"-maxrate=2000"} << QVariant("750") << qint64(2000) << 0;
        QTest::newRow("bad switch leaves the setting")
            << QStringList{"-maxrate=lots"} << QVariant("750") << qint64(750) << 1;
        QTest::newRow("bad switch alone") << QStringList{"-maxrate=0"} << QVariant() << qint64(0) << 1;
        QTest::newRow("switch without value") << QStringList{"-maxrate"} << QVariant() << qint64(0) << 1;
        QTest::newRow("bad setting") << QStringList{} << QVariant("-1") << qint64(0) << 1;
        QTest::newRow("setting as a list")
            << QStringList{} << QVariant(QStringList{"500", "600"}) << qint64(0) << 1;
        QTest::newRow("empty setting") << QStringList{} << QVariant("") << qint64(0) << 1;
        // Each source is refused on its own, hence two lines: "1.5" is not a whole number and
        // 2000000 is above 1048576.
        QTest::newRow("both bad") << QStringList{"-maxrate=1.5"} << QVariant("2000000") << qint64(0) << 2;
        // A usable switch ends the search, so the bad setting is not read and logs no refusal.
        QTest::newRow("good switch, bad setting unread")
            << QStringList{"-maxrate=10"} << QVariant("x") << qint64(10) << 0;
    }

    void chosenCap()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QVariant, stored);
        QFETCH(qint64, kib);
        QFETCH(int, refusals);
        // QVariant() stores nothing, while QVariant("") is valid and is stored, which is how
        // "neither" and "empty setting" differ. The temporary QSettings is destroyed with the
        // statement, so the value is in place before it is read.
        if (stored.isValid())
            QSettings("Vorlix", "Pelmora").setValue("maxrate", stored);
        // No "pelmora.cfg" here: the cap holds even for a configuration that does not.
        Settings settings(nullptr);
        QVERIFY(!settings.valid);
        Args args(arguments, nullptr);

        // Marks the end of the log as it stands, so that only lines written by MaxRate::chosen()
        // are counted.
        const qint64 mark = LogFile::size();
        QCOMPARE(MaxRate::chosen(), kib);
        const QString log = LogFile::text(mark);
        QCOMPARE(log.count(capLine), kib > 0 ? 1 : 0);
        if (kib > 0)
            QVERIFY2(log.contains(QStringLiteral("%1 %2 КиБ/с").arg(capLine).arg(kib)), qPrintable(log));
        QCOMPARE(log.count(refusedLine), refusals);
    }

    void refusedValueIsQuotedShort()
    {
        Args args({"-maxrate=" + QString(1000, '9')}, nullptr);
        const qint64 mark = LogFile::size();
        QCOMPARE(MaxRate::chosen(), qint64(0));
        const QString log = LogFile::text(mark);
        // The two checks together fix the quoted length: a run of maxQuotedChars nines is there,
        // but not one longer, although the value has 1000.
        QVERIFY(log.contains(QString(MaxRate::maxQuotedChars, '9')));
        QVERIFY(!log.contains(QString(MaxRate::maxQuotedChars + 1, '9')));
    }
};

QTEST_GUILESS_MAIN(TestMaxRate)
#include "tst_maxrate.moc"
