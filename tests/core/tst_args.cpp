/*
 * Checks how switches are read from an argument list: matched whole, with exact capitals, in any
 * position and however often repeated. Args answers through static functions that draw on a living
 * instance, so two of the tests build one as a local and the last relies on there being none.
 */
#include "core/Args.h"

#include <QtTest>

class TestArgs : public QObject {
    Q_OBJECT

private slots:
    // `present` holds the keys of the map in switches(), not the spelling on the command line:
    // "-nofastcheck" is expected as "noFastCheck".
    void switches_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("present");
        QTest::newRow("none") << QStringList{} << QStringList{};
        QTest::newRow("each once") << QStringList{"-silent", "-silentcheck", "-nofastcheck", "-noselfupdate",
                                                 "-disableupdate", "-restart", "-crash"}
                                   << QStringList{"silent", "silentCheck", "noFastCheck", "noSelfUpdate",
                                                  "disableUpdate", "restart", "crash"};
        QTest::newRow("position and repetition do not matter")
            << QStringList{"foo", "-restart", "bar", "-silent", "-restart"} << QStringList{"silent", "restart"};
        QTest::newRow("other capitals") << QStringList{"-Silent", "-SILENT", "-Restart"} << QStringList{};
        QTest::newRow("slash instead of dash") << QStringList{"/silent", "/crash"} << QStringList{};
        QTest::newRow("no prefixes or abbreviations") << QStringList{"-silen", "-silentcheckx", "-crash=1", "--crash"}
                                                      << QStringList{};
        QTest::newRow("silentcheck is not silent") << QStringList{"-silentcheck"} << QStringList{"silentCheck"};
        QTest::newRow("silent with disableupdate") << QStringList{"-disableupdate", "-silent"}
                                                   << QStringList{"silent", "disableUpdate"};
    }

    void switches()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, present);
        Args args(arguments, nullptr);
        const QMap<QString, bool> answers{
            {"silent", Args::silent()},           {"silentCheck", Args::silentCheck()},
            {"noFastCheck", Args::noFastCheck()}, {"noSelfUpdate", Args::noSelfUpdate()},
            {"disableUpdate", Args::disableUpdate()}, {"restart", Args::restart()},
            {"crash", Args::crash()}};
        // All seven answers are compared in each row, so a switch that wrongly reads as given
        // fails too.
        for (auto it = answers.begin(); it != answers.end(); ++it)
            QVERIFY2(it.value() == present.contains(it.key()), qPrintable(it.key()));
        QCOMPARE(Args::arguments(), arguments);
    }

    void programPathIsLeftOut()
    {
        Args fromApplication(nullptr);
        // Built without a list, Args takes the application's arguments, less the first.
        QCOMPARE(Args::arguments(), QCoreApplication::arguments().mid(1));
        QVERIFY(!Args::arguments().contains(QCoreApplication::arguments().first()));
    }

    void noInstanceAnswersFalse()
    {
        // The instances of the other tests ended with their methods, so none is left here.
        QVERIFY(!Args::silent());
        QVERIFY(Args::arguments().isEmpty());
    }
};

// Creates the QCoreApplication whose arguments programPathIsLeftOut compares with.
QTEST_GUILESS_MAIN(TestArgs)
#include "tst_args.moc"
