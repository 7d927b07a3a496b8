/*
 * Checks the system query steps, the hardware text and the serial digest of GetHwInfo against
 * answers held in memory, then against the machine itself. Before a case runs, init() installs a
 * query factory that hands GetHwInfo a FixedSystemInfo reading the shared Answers; a case changes
 * those answers, calls GetHwInfo and compares its result, the log lines, the handed-over records
 * and the query texts that were run. Cases on the real system first install an empty factory. Log
 * counts are compared with a count taken beforehand, so lines already in the log do not matter.
 */
#include "support/HandOverRecords.h"
#include "support/LogFile.h"
#include "support/TestEnvironment.h"
#include "telemetry/GetHwInfo.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QProcess>
#include <QSysInfo>
#include <QUrl>
#include <QtTest>

#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace {

// HWINFO_PRINTER_PATH has to be defined as a string literal by the build, because QStringLiteral
// pastes it in at compile time.
const QString hwinfoPrinterPath = QStringLiteral(HWINFO_PRINTER_PATH);

// Answers every query from fixed objects, so that each step's failure and each shape of
// answer can be had on any machine.
struct Answers {
    // A class missing from this map makes count() give 0, which is the same outcome as failing at
    // step 9.
    QVariantMap objects;      // class name -> QVariantMap of properties
    // 0 lets the steps succeed. Code 6 is acted on in the query factory, since it means there is
    // no query object at all; 7 to 13 are acted on by FixedSystemInfo.
    int failingCode = 0;      // the step that fails: 6 (no locator) to 13
    QString throwingClass;    // counting this class throws
    QString complainingClass; // counting this class reports a system failure first
    // The text is added before execQuery() gives its verdict, so a query that fails at step 8 is
    // still listed, while failures 6 and 7 leave the list empty.
    QStringList queries;      // every query text run, in order
};

// A new object is made on each successful factory call, so whatever must outlast one query lives
// in the shared Answers. The steps pass or fail by comparing failingCode with their own number,
// which lets one integer pick the exact point where a query breaks off.
class FixedSystemInfo : public SystemInfoQuery {
public:
    explicit FixedSystemInfo(Answers &answers) : answers(answers) {}

    bool connectServer() override { return answers.failingCode != 7; }
    bool execQuery(const QString &wql) override
    {
        answers.queries.append(wql);
        // Takes what follows the first " FROM ": "SELECT Name FROM Win32_Processor" gives
        // "Win32_Processor". count() and itemProperty() look this name up, so they depend on
        // execQuery() having run first.
        className = wql.section(QStringLiteral(" FROM "), 1);
        return answers.failingCode != 8;
    }
    int count() override
    {
        // The throw comes before the other checks, so a class named here throws even when it has
        // an object to answer with.
        if (className == answers.throwingClass)
            throw std::runtime_error("no answer");
        // The signal does not change the return value: the count that follows is the same as
        // without the complaint, which lets a case tell logging from failing.
        if (className == answers.complainingClass)
            emit exception(-2147217405, QStringLiteral("SWbemServicesEx"), QStringLiteral("Access denied"),
                           QString());
        return answers.failingCode == 9 || !answers.objects.contains(className) ? 0 : 1;
    }
    bool newEnum() override { return answers.failingCode != 10; }
    bool enumInterface() override { return answers.failingCode != 11; }
    bool fetchFirst() override { return answers.failingCode != 12; }
    bool keepItem() override { return answers.failingCode != 13; }
    QVariant itemProperty(const QString &name) const override
    {
        // An unknown property, like an unknown class, comes out as an invalid QVariant instead of
        // an error, because value() falls back to a default one at both levels.
        return answers.objects.value(className).toMap().value(name);
    }

private:
    // Held by reference, so the Answers must outlive the query object. It is a member of the test
    // class, which lives through all the cases.
    Answers &answers;
    QString className;
};

// The result is 32 lower-case hexadecimal digits, the form in which generateSerial() is expected
// to return its digest.
QByteArray md5Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

// The listed characters stay as they are on top of the letters, digits and "-._~" that are not
// encoded anyway. "&" and "=" are left off the list because they separate the items of the text:
// "R&D=1" becomes "R%26D%3D1", while "(R)" stays readable.
QByteArray encoded(const QString &text)
{
    return QUrl::toPercentEncoding(text, "!$'()*+,;:@/?");
}

// The "mac=...&" that starts every query text of this machine, if it has an address.
QByteArray macPrefix()
{
    const QString mac = firstHardwareAddress();
    return mac.isEmpty() ? QByteArray() : "mac=" + encoded(mac) + '&';
}

// The code goes in as text, not as a number: QJsonObject comparison is strict about types, so "9"
// and 9 would not match.
QJsonObject wmiError(const QString &className, const QString &code)
{
    return QJsonObject{{"action", "wmi_error"}, {"class", className}, {"code", code}};
}

// Indexed by failure code minus 6: code 6 is the first line, code 9 is failureLines[3] and code 13
// the last. The order must follow the codes, as the cases compute the index.
const char *const failureLines[] = {
    "Error getting WMI data: WbemScripting.SWbemLocator not created",
    "Error getting WMI data: WMIService not created",
    "Error getting WMI data: Answer from ExecQuery is null",
    "Error getting WMI data: objInterList count is 0",
    "Error getting WMI data: Query _NewEnum failed",
    "Error getting WMI data: Query interface failed",
    "Error getting WMI data: Enum next failed",
    "Error getting WMI data: Getting result item failed",
};

// Sets locale variables for one case; a null value unsets one.
class LocaleEnvironment {
public:
    LocaleEnvironment(const QByteArray &all, const QByteArray &ctype, const QByteArray &lang)
    {
        set("LC_ALL", all);
        set("LC_CTYPE", ctype);
        set("LANG", lang);
    }
    ~LocaleEnvironment()
    {
        // The range expression names the member, while inside the loop body the same name means
        // the current pair. A null saved value marks a variable that was not set before, and it is
        // removed again instead of being left behind as an empty one.
        for (const auto &saved : qAsConst(saved)) {
            if (saved.second.isNull())
                qunsetenv(saved.first);
            else
                qputenv(saved.first, saved.second);
        }
    }

private:
    void set(const char *name, const QByteArray &value)
    {
        // The old value is saved before it is changed. qgetenv() gives a null array for an unset
        // variable and an empty but non-null one for a variable set to nothing, and both the
        // destructor and the test below rely on that difference.
        saved.append({name, qgetenv(name)});
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    QList<QPair<const char *, QByteArray>> saved;
};

// A complete set of answers from which the cases derive theirs through with(). The memory size is
// 8 * 1024 * 1024 * 1024 bytes, which collect() is expected to write as "8.0Gb".
const QVariantMap windows10 = {
    {"Win32_OperatingSystem", QVariantMap{{"Caption", "Microsoft Windows 10 Pro"},
                                          {"Version", "10.0.19045"},
                                          {"ServicePackMajorVersion", 0},
                                          {"OSArchitecture", "64-bit"}}},
    {"Win32_VideoController",
     QVariantMap{{"Caption", "NVIDIA GeForce GTX 1060 6GB"}, {"DriverVersion", "31.0.15.3623"}}},
    {"Win32_Processor", QVariantMap{{"Name", "Intel(R) Core(TM) i5-7400 CPU @ 3.00GHz"}}},
    // WMI hands 64-bit numbers over as text.
    {"Win32_ComputerSystem", QVariantMap{{"TotalPhysicalMemory", "8589934592"}}},
    {"Win32_BaseBoard", QVariantMap{{"SerialNumber", "190433285406473"}, {"Product", "Z390 AORUS PRO"}}},
    {"Win32_BIOS",
     QVariantMap{{"Version", "ALASKA - 1072009"}, {"ReleaseDate", "20190312000000.000000+000"}}},
};

// Works on a copy, so windows10 stays untouched and calls can be nested. Empty properties take the
// class out, which makes its query fail with code 9; otherwise the whole object is replaced and
// not merged, so a case must repeat the properties it wants to keep.
QVariantMap with(QVariantMap objects, const QString &className, const QVariantMap &properties)
{
    if (properties.isEmpty())
        objects.remove(className);
    else
        objects.insert(className, properties);
    return objects;
}

} // namespace

// Holds the answers as a member so that the factory installed in init() and the body of a case see
// the same object. Slots ending in _data feed the rows to the slot of the same name, and init()
// and cleanup() run around each row, so no row inherits another's answers or records.
class TestGetHwInfo : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnvironment> environment;
    Answers answers;

    void useFixedAnswers()
    {
        // The lambda reads answers when a query is made, not when it is installed, so a case may
        // still change them after init(). It captures this, which is why cleanup() takes it out
        // again.
        GetHwInfo::setQueryFactory([this]() -> std::unique_ptr<SystemInfoQuery> {
            // A null pointer stands for step 6, where not even the query object could be created.
            if (answers.failingCode == 6)
                return nullptr;
            return std::make_unique<FixedSystemInfo>(answers);
        });
    }

private slots:
    void init()
    {
        environment = std::make_unique<TestEnvironment>();
        answers = Answers();
        useFixedAnswers();
    }

    void cleanup()
    {
        // An empty function drops the fixed answers. It happens before the environment goes, and
        // QtTest calls cleanup() even after a failed case, so the lambda does not linger for the
        // next one.
        GetHwInfo::setQueryFactory({});
        environment.reset();
    }

    void failingStep_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("report");
        // Sixteen rows: the eight codes, each with and without reporting. The log line is expected
        // in both, the record only when reporting is on.
        for (int code = 6; code <= 13; ++code) {
            QTest::addRow("%d reported", code) << code << true;
            QTest::addRow("%d silent", code) << code << false;
        }
    }

    void failingStep()
    {
        QFETCH(int, code);
        QFETCH(bool, report);
        answers.objects = windows10;
        answers.failingCode = code;
        const QString line = failureLines[code - 6];
        // Counted before the query is made; the checks below look for an increase of exactly one.
        const int lines = LogFile::count(line);
        const int allLines = LogFile::count("Error getting WMI data:");

        GetHwInfo info;
        QVERIFY(info.wmiQuery("Win32_BaseBoard", "SerialNumber,Product", report).isEmpty());

        QCOMPARE(LogFile::count(line), lines + 1);
        QCOMPARE(LogFile::count("Error getting WMI data:"), allLines + 1); // the first failure ends the query
        // One record with the class and the code as text when reporting is on, otherwise an empty
        // list. Code 12, for example, gives "action", "class" and "code" = "12".
        const QList<QJsonObject> expected =
            report ? QList<QJsonObject>{wmiError("Win32_BaseBoard", QString::number(code))}
                   : QList<QJsonObject>{};
        QCOMPARE(HandOverRecords::params(), expected);
        // Steps 6 and 7 come before the query text is handed over, so nothing was run. From step 8
        // on the text has been recorded, with the field list exactly as the caller wrote it.
        if (code >= 8)
            QCOMPARE(answers.queries, QStringList{"SELECT SerialNumber,Product FROM Win32_BaseBoard"});
        else
            QVERIFY(answers.queries.isEmpty());
    }

    void unknownClassIsAnEmptyResult()
    {
        // failingCode stays 0 here: the count of 0 comes from Win32_Fan not being among the
        // objects. The outcome is the same log line and the same record as for a step 9 failure.
        answers.objects = windows10;
        const int lines = LogFile::count(failureLines[9 - 6]);
        QVERIFY(GetHwInfo().wmiQuery("Win32_Fan", "Name", true).isEmpty());
        QCOMPARE(LogFile::count(failureLines[9 - 6]), lines + 1);
        QCOMPARE(HandOverRecords::params(), QList<QJsonObject>{wmiError("Win32_Fan", "9")});
    }

    void queryReadsEveryNamedField()
    {
        answers.objects = windows10;
        const int allLines = LogFile::count("Error getting WMI data:");
        // The field list has an empty name, an unknown one and a repeated one. The query text
        // keeps them as written, while the result has three keys: the repeated "Name" falls into
        // one entry, and the empty name and "Family" get entries with invalid values. None of this
        // counts as a failure.
        const QVariantMap result = GetHwInfo().wmiQuery("Win32_Processor", "Name,,Family,Name", true);

        QCOMPARE(answers.queries, QStringList{"SELECT Name,,Family,Name FROM Win32_Processor"});
        QCOMPARE(result.keys(), (QStringList{"", "Family", "Name"}));
        QCOMPARE(result.value("Name").toString(), QStringLiteral("Intel(R) Core(TM) i5-7400 CPU @ 3.00GHz"));
        QVERIFY(!result.value("").isValid());
        QVERIFY(!result.value("Family").isValid()); // not a property of the object
        QCOMPARE(LogFile::count("Error getting WMI data:"), allLines);
        QVERIFY(HandOverRecords::params().isEmpty());
    }

    void systemFailuresDuringAQueryAreLogged()
    {
        answers.objects = windows10;
        answers.complainingClass = "Win32_Processor";
        // The pieces are joined with spaces, so the empty last piece of the signal leaves the
        // space at the end of the line. Trimming it here would no longer check that piece.
        const QString line = "Error getting WMI data: error -2147217405 SWbemServicesEx Access denied ";
        const int lines = LogFile::count(line);
        // The failure is only logged; the query goes on.
        QCOMPARE(GetHwInfo().wmiQuery("Win32_Processor", "Name", false).size(), 1);
        QCOMPARE(LogFile::count(line), lines + 1);
    }

    void slotWmiErrorLogsEveryPiece()
    {
        // The Cyrillic text also checks that the description gets into the log without loss of
        // characters.
        const QString line = "Error getting WMI data: error 5 WbemScripting Нет доступа wmi.chm";
        const int lines = LogFile::count(line);
        GetHwInfo().slotWmiError(5, "WbemScripting", "Нет доступа", "wmi.chm");
        QCOMPARE(LogFile::count(line), lines + 1);
    }

    // A code of 0 and an empty class name mean "not given": the key is left out of the record
    // instead of being written with an empty value.
    void reportWmiError_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("className");
        QTest::addColumn<QJsonObject>("params");
        QTest::newRow("class and code") << 9 << "Win32_BIOS" << wmiError("Win32_BIOS", "9");
        QTest::newRow("no code") << 0 << "Win32_BaseBoard"
                                 << QJsonObject{{"action", "wmi_error"}, {"class", "Win32_BaseBoard"}};
        QTest::newRow("no class") << 12 << "" << QJsonObject{{"action", "wmi_error"}, {"code", "12"}};
        QTest::newRow("neither") << 0 << "" << QJsonObject{{"action", "wmi_error"}};
    }

    void reportWmiError()
    {
        QFETCH(int, code);
        QFETCH(QString, className);
        QFETCH(QJsonObject, params);
        GetHwInfo().reportWmiError(code, className);
        QCOMPARE(HandOverRecords::params(), QList<QJsonObject>{params});
    }

    // The rows share the pieces built below, so a row shows only what its own answers change. The
    // expected text starts after the "mac" item, which differs from machine to machine and is put
    // in front by the test.
    void collect_data()
    {
        QTest::addColumn<QVariantMap>("objects");
        QTest::addColumn<int>("failingCode");
        QTest::addColumn<QString>("throwingClass");
        QTest::addColumn<QByteArray>("expected"); // after the "mac" item
        QTest::addColumn<bool>("architectureAsked");

        // The win item joins the caption, version and architecture with single spaces and then
        // encodes them. A service pack of 0 adds nothing, which is why no "SP0" appears.
        const QByteArray win10 = "win=Microsoft%20Windows%2010%20Pro%2010.0.19045%2064-bit&";
        const QByteArray video = "video=NVIDIA%20GeForce%20GTX%201060%206GB%20v31.0.15.3623&";
        // Follows from the ru_RU.UTF-8 locale that collect() below sets for all the rows, not from
        // the answers.
        const QByteArray enc = "enc=1049,1049,1251";
        const QByteArray proc = "&proc=Intel(R)%20Core(TM)%20i5-7400%20CPU%20@%203.00GHz";

        // The only row where the full set of items comes from unchanged answers. The "&" stands at
        // the end of win and video but at the start of proc and mem, so enc is the one item that
        // needs no neighbour.
        QTest::newRow("everything") << windows10 << 0 << "" << win10 + video + enc + proc + "&mem=8.0Gb"
                                    << true;
        // With version 5.1 the architecture is neither asked for nor shown, although the object
        // could answer "32-bit". The next row, with version 6.0, has both the service pack and the
        // architecture.
        QTest::newRow("xp with service pack")
            << with(windows10, "Win32_OperatingSystem",
                    {{"Caption", "Microsoft Windows XP Professional"},
                     {"Version", "5.1.2600"},
                     {"ServicePackMajorVersion", 3},
                     {"OSArchitecture", "32-bit"}})
            << 0 << ""
            << "win=Microsoft%20Windows%20XP%20Professional%205.1.2600%20SP3&" + video + enc + proc +
                   "&mem=8.0Gb"
            << false;
        QTest::newRow("vista with service pack")
            << with(windows10, "Win32_OperatingSystem",
                    {{"Caption", "Microsoft Windows Vista Ultimate"},
                     {"Version", "6.0.6002"},
                     {"ServicePackMajorVersion", 2},
                     {"OSArchitecture", "32-bit"}})
            << 0 << ""
            << "win=Microsoft%20Windows%20Vista%20Ultimate%206.0.6002%20SP2%2032-bit&" + video + enc + proc +
                   "&mem=8.0Gb"
            << true;
        // Runs of spaces and tabs become one space and the ends are trimmed, in the architecture
        // too. An empty driver version leaves no " v" behind the caption.
        QTest::newRow("spaces folded")
            << with(with(with(windows10, "Win32_OperatingSystem",
                              {{"Caption", "  Microsoft  Windows 7   Ultimate "},
                               {"Version", "6.1.7601"},
                               {"ServicePackMajorVersion", 0},
                               {"OSArchitecture", " 64-bit"}}),
                         "Win32_VideoController",
                         {{"Caption", " AMD  Radeon\tHD 7700 "}, {"DriverVersion", ""}}),
                    "Win32_Processor", {{"Name", "   Intel(R) Pentium(R)  4 CPU 3.00GHz  "}})
            << 0 << ""
            << "win=Microsoft%20Windows%207%20Ultimate%206.1.7601%2064-bit&video=AMD%20Radeon%20HD%207700&" +
                   enc + "&proc=Intel(R)%20Pentium(R)%204%20CPU%203.00GHz&mem=8.0Gb"
            << true;
        // 25275944960 bytes divided by 1024 three times is about 23.54, shown with one decimal as
        // "23.5Gb". In the caption "[", "&", "=" and "]" are encoded while "+" and "!" are kept,
        // and Cyrillic letters are encoded as their UTF-8 bytes.
        QTest::newRow("characters that must be encoded")
            << with(with(windows10, "Win32_OperatingSystem",
                         {{"Caption", "Майкрософт Windows 8.1 [R&D=1]+!"},
                          {"Version", "6.3.9600"},
                          {"ServicePackMajorVersion", 0},
                          {"OSArchitecture", "64-разрядная"}}),
                    "Win32_ComputerSystem", {{"TotalPhysicalMemory", "25275944960"}})
            << 0 << ""
            << "win=%D0%9C%D0%B0%D0%B9%D0%BA%D1%80%D0%BE%D1%81%D0%BE%D1%84%D1%82%20Windows%208.1%20%5BR%26D%"
               "3D1%5D+!%20"
               "6.3.9600%2064-%D1%80%D0%B0%D0%B7%D1%80%D1%8F%D0%B4%D0%BD%D0%B0%D1%8F&" +
                   video + enc + proc + "&mem=23.5Gb"
            << true;
        // A processor that answered with an empty name still yields "&proc=", unlike a missing one
        // in the next row, which yields no item. Memory that is not a number drops the mem item.
        QTest::newRow("no video, empty processor name, no memory")
            << with(with(with(windows10, "Win32_VideoController", {}), "Win32_Processor", {{"Name", ""}}),
                    "Win32_ComputerSystem", {{"TotalPhysicalMemory", "unknown"}})
            << 0 << "" << win10 + enc + "&proc=" << true;
        // The architecture query is made and answers without a value, so the win item simply ends
        // after the version. An empty video caption drops the whole video item.
        QTest::newRow("no processor, empty video caption, architecture not answered")
            << with(with(with(windows10, "Win32_Processor", {}), "Win32_VideoController", {{"Caption", ""}}),
                    "Win32_OperatingSystem",
                    {{"Caption", "Microsoft Windows 10 Pro"},
                     {"Version", "10.0.19045"},
                     {"ServicePackMajorVersion", 0}})
            << 0 << ""
            << "win=Microsoft%20Windows%2010%20Pro%2010.0.19045&" + enc + "&mem=8.0Gb" << true;
        // Without a version the win item is left out altogether, caption included, and the
        // architecture is not asked for.
        QTest::newRow("system without a version")
            << with(windows10, "Win32_OperatingSystem",
                    {{"Caption", "Microsoft Windows"}, {"ServicePackMajorVersion", 0}})
            << 0 << "" << video + enc + proc + "&mem=8.0Gb" << false;
        QTest::newRow("wmi unavailable") << windows10 << 6 << "" << enc << false;
        QTest::newRow("every query empty") << windows10 << 9 << "" << enc << false;
        // The exception ends the gathering but not the call: what was collected before it is
        // returned. The mem item is missing too, although the answers contain the memory size,
        // because it would come after the processor.
        QTest::newRow("processor query throws")
            << windows10 << 0 << "Win32_Processor" << win10 + video + enc << true;
    }

    void collect()
    {
        QFETCH(QVariantMap, objects);
        QFETCH(int, failingCode);
        QFETCH(QString, throwingClass);
        QFETCH(QByteArray, expected);
        QFETCH(bool, architectureAsked);
        answers.objects = objects;
        answers.failingCode = failingCode;
        answers.throwingClass = throwingClass;
        // Sets LC_ALL and unsets the other two, as a null pointer makes a null QByteArray. The
        // destructor puts the old values back even if a QCOMPARE below leaves the function early.
        LocaleEnvironment locale("ru_RU.UTF-8", nullptr, nullptr);

        QCOMPARE(GetHwInfo().collect(), macPrefix() + expected);
        // Looks for the exact text of the separate architecture query, so the query for the
        // caption and version does not count.
        QCOMPARE(answers.queries.contains("SELECT OSArchitecture FROM Win32_OperatingSystem"),
                 architectureAsked);
        QVERIFY(HandOverRecords::params().isEmpty()); // collect() never reports
    }

    void enc_data()
    {
        QTest::addColumn<QByteArray>("lcAll");
        QTest::addColumn<QByteArray>("lcCtype");
        QTest::addColumn<QByteArray>("lang");
        QTest::addColumn<QByteArray>("enc");
        // A null array, which LocaleEnvironment takes as "unset". QByteArray("") is different: the
        // variable exists but is empty.
        const QByteArray unset;
        QTest::newRow("russian") << unset << unset << QByteArray("ru_RU.UTF-8")
                                 << QByteArray("1049,1049,1251");
        QTest::newRow("us english") << unset << unset << QByteArray("en_US.UTF-8")
                                    << QByteArray("1033,1033,1252");
        QTest::newRow("LC_ALL first") << QByteArray("de_DE.UTF-8") << QByteArray("ru_RU.UTF-8")
                                      << QByteArray("ru_RU.UTF-8") << QByteArray("1031,1031,1252");
        // An empty LC_ALL is passed over as if it were unset, so LC_CTYPE decides, and it still
        // comes before LANG.
        QTest::newRow("empty LC_ALL, LC_CTYPE next")
            << QByteArray("") << QByteArray("uk_UA.UTF-8") << QByteArray("en_US.UTF-8")
            << QByteArray("1058,1058,1251");
        // This territory has numbers of its own, 3079 instead of the 1031 that de_DE gives. The
        // next row has no entry for its territory and falls back to the language, giving the same
        // 1049 as ru_RU.
        QTest::newRow("territory") << unset << unset << QByteArray("de_AT.UTF-8")
                                   << QByteArray("3079,3079,1252");
        QTest::newRow("unlisted territory")
            << unset << unset << QByteArray("ru_UA.UTF-8") << QByteArray("1049,1049,1251");
        QTest::newRow("language alone") << unset << unset << QByteArray("tr") << QByteArray("1055,1055,1254");
        // The code set in the locale name has no influence: KOI8-R gives the same 1251 as UTF-8
        // does for Russian.
        QTest::newRow("eight-bit code set")
            << unset << unset << QByteArray("ru_RU.KOI8-R") << QByteArray("1049,1049,1251");
        // The part after "@" counts: the same language and territory give 9242 and 1250 with it,
        // 10266 and 1251 without it in the next row.
        QTest::newRow("modifier") << unset << unset << QByteArray("sr_RS.UTF-8@latin")
                                  << QByteArray("9242,9242,1250");
        QTest::newRow("without modifier")
            << unset << unset << QByteArray("sr_RS.UTF-8") << QByteArray("10266,10266,1251");
        QTest::newRow("chinese") << unset << unset << QByteArray("zh_CN.GB18030")
                                 << QByteArray("2052,2052,936");
        QTest::newRow("C") << unset << unset << QByteArray("C") << QByteArray("1033,1033,1252");
        QTest::newRow("C.UTF-8") << unset << unset << QByteArray("C.UTF-8") << QByteArray("1033,1033,1252");
        // LC_ALL holding POSIX is a real choice and ends the search, so the Russian LANG behind it
        // is not looked at. C, POSIX, an unknown language and no setting at all share the result
        // 1033,1033,1252.
        QTest::newRow("POSIX") << QByteArray("POSIX") << unset << QByteArray("ru_RU.UTF-8")
                               << QByteArray("1033,1033,1252");
        QTest::newRow("unknown language")
            << unset << unset << QByteArray("xx_YY.UTF-8") << QByteArray("1033,1033,1252");
        QTest::newRow("nothing set") << unset << unset << unset << QByteArray("1033,1033,1252");
    }

    void enc()
    {
        QFETCH(QByteArray, lcAll);
        QFETCH(QByteArray, lcCtype);
        QFETCH(QByteArray, lang);
        QFETCH(QByteArray, enc);
        // With code 6 no query object exists, so win, video, proc and mem drop out and the
        // comparison rests on the locale alone.
        answers.failingCode = 6; // nothing but "mac" and "enc"
        LocaleEnvironment locale(lcAll, lcCtype, lang);
        QCOMPARE(GetHwInfo().collect(), macPrefix() + "enc=" + enc);
    }

    void generateSerial_data()
    {
        QTest::addColumn<QVariantMap>("objects");
        QTest::addColumn<int>("failingCode");
        QTest::addColumn<QString>("throwingClass");
        QTest::addColumn<QList<QJsonObject>>("wmiErrors");
        QTest::addColumn<QJsonObject>("details"); // of "generate_sn", but for "action" and "MAC"
        // The board's serial number and product, then the BIOS version and release date, run
        // together without separators. The hardware address is added by the test, as it differs
        // between machines.
        QTest::addColumn<QByteArray>("seed");     // but for the hardware address

        QTest::newRow("board and bios")
            << windows10 << 0 << "" << QList<QJsonObject>{}
            << QJsonObject{{"SerialNumber", "190433285406473"},
                           {"Product", "Z390 AORUS PRO"},
                           {"Version", "ALASKA - 1072009"},
                           {"ReleaseDate", "20190312000000.000000+000"}}
            << QByteArray("190433285406473Z390 AORUS PROALASKA - 107200920190312000000.000000+000");
        // A board that answers without a serial number is recorded with an empty "SerialNumber",
        // whereas a BIOS that does not answer leaves its keys out of the record. Neither adds
        // anything to the seed, which is then just the product as UTF-8.
        QTest::newRow("board without serial number, no bios")
            << with(with(windows10, "Win32_BaseBoard", {{"Product", "Материнская плата"}}), "Win32_BIOS", {})
            << 0 << "" << QList<QJsonObject>{wmiError("Win32_BIOS", "9")}
            << QJsonObject{{"SerialNumber", ""}, {"Product", "Материнская плата"}}
            << QString("Материнская плата").toUtf8();
        QTest::newRow("wmi unavailable")
            << windows10 << 6 << "" << QList<QJsonObject>{wmiError("Win32_BaseBoard", "6")} << QJsonObject{}
            << QByteArray();
        // The missing board gives the record with code 9 and skips the BIOS query, although the
        // BIOS could answer. The digest is then made of the hardware address alone.
        QTest::newRow("no board: bios not asked")
            << with(windows10, "Win32_BaseBoard", {}) << 0 << ""
            << QList<QJsonObject>{wmiError("Win32_BaseBoard", "9")} << QJsonObject{} << QByteArray();
        // An exception leaves no wmi_error record, unlike a failed step. The board's values were
        // taken before it and still go into the digest.
        QTest::newRow("bios query throws")
            << windows10 << 0 << "Win32_BIOS" << QList<QJsonObject>{}
            << QJsonObject{{"SerialNumber", "190433285406473"}, {"Product", "Z390 AORUS PRO"}}
            << QByteArray("190433285406473Z390 AORUS PRO");
    }

    void generateSerial()
    {
        QFETCH(QVariantMap, objects);
        QFETCH(int, failingCode);
        QFETCH(QString, throwingClass);
        QFETCH(QList<QJsonObject>, wmiErrors);
        QFETCH(QJsonObject, details);
        QFETCH(QByteArray, seed);
        answers.objects = objects;
        answers.failingCode = failingCode;
        answers.throwingClass = throwingClass;
        const QString mac = firstHardwareAddress();

        // The address comes last in the digest input. Changing the order of the parts, or their
        // encoding, would give the same machine a different serial.
        QCOMPARE(GetHwInfo().generateSerial(), md5Hex(seed + mac.toUtf8()));

        QJsonObject generated = details;
        generated.insert("action", "generate_sn");
        generated.insert("MAC", mac);
        // The order matters: failed queries are reported first and the generate_sn record follows.
        // It is made even when no query answered.
        QCOMPARE(HandOverRecords::params(), wmiErrors + QList<QJsonObject>{generated});
        // The BIOS is asked only when the board answered.
        QCOMPARE(answers.queries.contains("SELECT Version,ReleaseDate FROM Win32_BIOS"),
                 objects.contains("Win32_BaseBoard") && failingCode == 0);
    }

    void firstHardwareAddressIsTheFirstNonLoopbackInterface()
    {
        // The kernel's own view: interfaces by index, their flags and addresses.
        QString expected;
        // Starts above any real index, so the first non-loopback interface is taken and later ones
        // replace it only with a lower index. If there is none, expected stays empty.
        int lowestIndex = INT_MAX;
        const QDir net("/sys/class/net");
        for (const QString &name : net.entryList(QDir::Dirs | QDir::System | QDir::NoDotAndDotDot)) {
            auto read = [&](const char *file) {
                QFile f(net.filePath(name) + '/' + file);
                return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).trimmed() : QString();
            };
            const int index = read("ifindex").toInt();
            // The flags file holds text such as "0x1003", which toUInt() accepts with base 16. Bit
            // 0x8 is the kernel's loopback flag: 0x9 has it, 0x1003 does not.
            const bool loopback = read("flags").toUInt(nullptr, 16) & 0x8;
            if (!loopback && index < lowestIndex) {
                lowestIndex = index;
                // The kernel writes the address in lower case, while firstHardwareAddress() is
                // expected to return upper case.
                expected = read("address").toUpper();
            }
        }
        QCOMPARE(firstHardwareAddress(), expected);
        // The outer "?" lets an empty address pass, for a machine with no interface but the
        // loopback one or an interface without an address.
        QVERIFY(
            QRegularExpression("^([0-9A-F]{2}(:[0-9A-F]{2})*)?$").match(firstHardwareAddress()).hasMatch());
    }

    // The real source of this system.

    void thisSystemAnswers()
    {
        // Replaces the fixed answers from init() with the system's own source. The answers are
        // then compared with what Qt, the kernel and the C library say about the same machine.
        GetHwInfo::setQueryFactory({});
        GetHwInfo info;

        const QVariantMap os = info.wmiQuery("Win32_OperatingSystem",
                                             "Caption,Version,ServicePackMajorVersion,OSArchitecture", false);
        QCOMPARE(os.value("Version").toString(), QSysInfo::kernelVersion());
        // The product name is compared only where one of the files that describe the distribution
        // exists.
        if (QFile::exists("/etc/os-release") || QFile::exists("/usr/lib/os-release"))
            QCOMPARE(os.value("Caption").toString(), QSysInfo::prettyProductName());
        QCOMPARE(os.value("ServicePackMajorVersion").toInt(), 0);
        QCOMPARE(os.value("OSArchitecture").toString(),
                 QSysInfo::currentCpuArchitecture().contains("64") ? QString("64-bit") : QString("32-bit"));

        const QString processor = info.wmiQuery("Win32_Processor", "Name", false).value("Name").toString();
        QVERIFY(!processor.isEmpty());
        QFile cpuinfo("/proc/cpuinfo");
        QVERIFY(cpuinfo.open(QIODevice::ReadOnly));
        // Checks that the name appears somewhere in the kernel's text, as that file repeats it for
        // each core among many other lines.
        QVERIFY(QString::fromUtf8(cpuinfo.readAll()).contains(processor));

        const QVariant memory =
            info.wmiQuery("Win32_ComputerSystem", "TotalPhysicalMemory", false).value("TotalPhysicalMemory");
        // Physical pages times page size: 2097152 pages of 4096 bytes would be 8589934592. Both
        // factors are widened to 64 bits first, so the product does not overflow where long has 32
        // bits.
        QCOMPARE(memory.toULongLong(), quint64(sysconf(_SC_PHYS_PAGES)) * quint64(sysconf(_SC_PAGESIZE)));
        QVERIFY(HandOverRecords::params().isEmpty());
    }

    void thisSystemsBoardAndBios_data()
    {
        QTest::addColumn<QString>("className");
        QTest::addColumn<QString>("property");
        QTest::addColumn<QString>("source");
        QTest::newRow("board") << "Win32_BaseBoard"
                               << "Product"
                               << "/sys/class/dmi/id/board_name";
        QTest::newRow("bios") << "Win32_BIOS"
                              << "Version"
                              << "/sys/class/dmi/id/bios_version";
    }

    void thisSystemsBoardAndBios()
    {
        // The same file decides what to expect: if it can be opened, its text without line breaks
        // must be the answer and no record may appear; if not, the query must end as a step 9
        // failure with its log line and record.
        QFETCH(QString, className);
        QFETCH(QString, property);
        QFETCH(QString, source);
        GetHwInfo::setQueryFactory({});
        QFile file(source);
        const int emptyLines = LogFile::count(failureLines[9 - 6]);
        const QVariantMap result = GetHwInfo().wmiQuery(className, property, true);
        if (file.open(QIODevice::ReadOnly)) {
            QCOMPARE(result.value(property).toString(), QString::fromUtf8(file.readAll()).remove('\n'));
            QVERIFY(HandOverRecords::params().isEmpty());
        } else {
            // No firmware tables here (a virtual machine or a container): nothing to answer with.
            QVERIFY(result.isEmpty());
            QCOMPARE(LogFile::count(failureLines[9 - 6]), emptyLines + 1);
            QCOMPARE(HandOverRecords::params(), QList<QJsonObject>{wmiError(className, "9")});
        }
    }

    void thisSystemRejectsWhatItCannotParse()
    {
        GetHwInfo::setQueryFactory({});
        const int lines = LogFile::count(failureLines[8 - 6]);
        // "SELECT FROM" names neither a field nor a class. The system's own source must refuse it
        // at step 8, and execQuery() then gives back something that tests as false.
        QVERIFY(!GetHwInfo().execQuery("SELECT FROM", false, "Win32_Processor"));
        QCOMPARE(LogFile::count(failureLines[8 - 6]), lines + 1);
    }

    void collectOnThisSystem()
    {
        GetHwInfo::setQueryFactory({});
        const QByteArray text = GetHwInfo().collect();
        qInfo().noquote() << "collect() on this machine:" << text;

        QString win = QSysInfo::prettyProductName() + ' ' + QSysInfo::kernelVersion();
        // The same rule as in the fixed cases: the architecture belongs to the text from major
        // version 6 on. Here the version is the kernel's, so "5.15.0" gives no architecture and
        // "6.1.0" does.
        if (QSysInfo::kernelVersion().section('.', 0, 0).toInt() >= 6)
            win += QSysInfo::currentCpuArchitecture().contains("64") ? " 64-bit" : " 32-bit";
        QVERIFY(text.startsWith(macPrefix() + "win=" + encoded(win.simplified()) + '&'));
        // The pattern is tied to the end but not to the start, so a video item may or may not
        // stand between win and enc. It demands a processor name that is not empty and a memory
        // size with one decimal.
        QVERIFY(
            QRegularExpression("&enc=\\d+,\\d+,\\d+&proc=[^&]+&mem=\\d+\\.\\dGb$").match(text).hasMatch());
    }

    void collectWithOnlyLoopback()
    {
        // A network namespace of its own has a loopback interface and nothing else.
        if (QProcess::execute("unshare", {"-rn", "true"}) != 0)
            QSKIP("no network namespaces for this user here");
        GetHwInfo::setQueryFactory({});
        const QByteArray here = GetHwInfo().collect();

        QProcess printer;
        // "-n" gives the child a new network namespace, and "-r" maps the user to root in a new
        // user namespace, which lets an ordinary user ask for it. The child inherits this
        // process's environment, so the locale and with it the enc item are the same.
        printer.start("unshare", {"-rn", hwinfoPrinterPath});
        QVERIFY(printer.waitForFinished(60000));
        QCOMPARE(printer.exitCode(), 0);
        const QByteArray alone = printer.readAllStandardOutput();
        QVERIFY(!alone.startsWith("mac="));
        // Everything else is what this process sees.
        QCOMPARE(macPrefix() + alone, here);
    }
};

// Runs the cases under a QCoreApplication, which needs no display. The moc output is included
// below because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestGetHwInfo)
#include "tst_gethwinfo.moc"
