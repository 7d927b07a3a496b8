/*
 * Runs each listed program once per spelling of the help option and judges it from the outside: by
 * its exit, its two output streams and the directory it ran in. The data function pairs a program
 * with its arguments under a row name, and Qt Test calls the test function once for each row. Rows
 * share no state, as each call makes its own process and temporary directory.
 */
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

// Every program in tools/ that takes a command line explains itself with --help: a
// usage line and examples on standard output, nothing on standard error, status 0,
// and nothing written anywhere.
class TestToolHelp : public QObject {
    Q_OBJECT

private slots:
    void helpWithExamples_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        const QString tools = QStringLiteral(PELMORA_TOOLS_DIR);
        // This one is a Python script, so its rows start python3 with the script as first
        // argument. They carry two arguments where the others carry one, and the test tells the
        // two shapes apart by that count.
        const QString service = QStringLiteral(PELMORA_SOURCE_DIR "/tools/pelmora-service/pelmora-service");
        for (const QString &option : {QStringLiteral("--help"), QStringLiteral("-h")}) {
            const QString suffix = ' ' + option;
            QTest::newRow(qPrintable("pelmora-publish" + suffix)) << tools + "/pelmora-publish" << QStringList{option};
            QTest::newRow(qPrintable("pelmora-cfg" + suffix)) << tools + "/pelmora-cfg" << QStringList{option};
            QTest::newRow(qPrintable("pelmora-dat" + suffix)) << tools + "/pelmora-dat" << QStringList{option};
            QTest::newRow(qPrintable("orvane-standin" + suffix)) << tools + "/orvane-standin" << QStringList{option};
            QTest::newRow(qPrintable("game.exe" + suffix)) << tools + "/game.exe" << QStringList{option};
            QTest::newRow(qPrintable("draw-artwork" + suffix)) << tools + "/draw-artwork" << QStringList{option};
            QTest::newRow(qPrintable("pelmora-service" + suffix))
                << QStringLiteral("python3") << QStringList{service, option};
        }
    }

    void helpWithExamples()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QTemporaryDir scratch;
        QProcess process;
        process.setWorkingDirectory(scratch.path());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Lets a program that creates a GUI application start where there is no display; otherwise
        // it could abort before printing anything.
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        process.setProcessEnvironment(environment);
        process.start(program, arguments);
        // Also false when the program could not be started, so a missing binary fails here with
        // its path as the message.
        QVERIFY2(process.waitForFinished(30000), qPrintable(program));
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        const QString err = QString::fromUtf8(process.readAllStandardError());
        // Checked before the exit code, which means nothing after a crash.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QVERIFY2(process.exitCode() == 0, qPrintable(err));
        QVERIFY2(err.isEmpty(), qPrintable(err));
        QVERIFY2(out.contains(QRegularExpression("^usage: ", QRegularExpression::CaseInsensitiveOption |
                                                                QRegularExpression::MultilineOption)),
                 qPrintable(out));
        // An example is a line under an "Examples:" heading that runs the program itself.
        const QString name = QFileInfo(arguments.size() > 1 ? arguments.first() : program).fileName();
        // Between heading and match there may be other indented lines. For pelmora-cfg, both "
        // pelmora-cfg x" and "  ./pelmora-cfg x" count. The name is escaped because of the dot in
        // game.exe.
        const QRegularExpression examples(
            "^examples?:\\s*\\n(\\s+\\S.*\\n)*\\s+(\\S+/)?" + QRegularExpression::escape(name) + "\\b",
            QRegularExpression::CaseInsensitiveOption | QRegularExpression::MultilineOption);
        QVERIFY2(examples.match(out).hasMatch(), qPrintable(out));
        QCOMPARE(QDir(scratch.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestToolHelp)
#include "tst_toolhelp.moc"
