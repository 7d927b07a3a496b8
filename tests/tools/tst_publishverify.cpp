#include "PublishFixture.h"
#include "support/StaticWebServer.h"
#include "support/TestFiles.h"
#include "updater/Manifest.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>

// `pelmora-publish verify` against a real publication, damaged on purpose, read from
// the web root folder and over HTTP from a static web server on 127.0.0.1.
using namespace PublishFixture;

class TestPublishVerify : public QObject {
    Q_OBJECT

    static QByteArray bzip2(const QByteArray &bytes)
    {
        QProcess bzip2;
        // With -c and no file name, bzip2 packs its standard input to its standard output, so no
        // temporary file is needed.
        bzip2.start(QStringLiteral("bzip2"), {QStringLiteral("-c")});
        bzip2.write(bytes);
        // bzip2 ends its stream only at the end of input. Without this the process would keep
        // waiting for more and the call below would run into its 60 s limit.
        bzip2.closeWriteChannel();
        bzip2.waitForFinished(60000);
        return bzip2.readAllStandardOutput();
    }

    // One folder serves the whole test object; init() empties it, so damage done by one data row
    // does not reach the next.
    QTemporaryDir dir;
    QString web() const { return dir.filePath("www"); }
    // The folder of streams. The list and the hash lie beside it, not in it, so their paths are
    // this one with ".list" or ".hash" appended.
    QString profile() const { return web() + "/ov/pelmora/10_bz"; }

    // Changes the list with `edit` and writes the matching hash, as a careless
    // operator's hand edit would.
    void editList(const std::function<void(QByteArray &)> &edit)
    {
        QByteArray list = TestFiles::read(profile() + ".list");
        edit(list);
        put(profile() + ".list", list);
        // The hash is taken from the edited bytes. An outdated one would be reported as well, as
        // the row "list not matching its hash" shows.
        put(profile() + ".hash", md5Hex(list));
    }

private slots:
    // QtTest calls this before each test function and again before each data row, so every row
    // starts from a whole, newly published profile.
    void init()
    {
        QVERIFY(dir.isValid());
        QDir(dir.path()).removeRecursively();
        // removeRecursively() deletes the folder itself along with its content, so it has to be
        // made again under the same path.
        QDir().mkpath(dir.path());
        const QString client = dir.filePath("client");
        // The size matters: the row "listed size exceeded" looks for ";game.exe;200000" in the
        // list, and its edit would change nothing if the file had another length.
        put(client + "/game.exe", TestFiles::noise(200000, 3));
        // A space and Cyrillic letters in the name make the path differ between the folder and a
        // URL, where it travels percent-encoded.
        put(client + "/data/Карта мира.pak", QByteArray("карта ").repeated(20000));
        // Six bytes, the size that the row "size other than listed" searches for and turns into 7.
        put(client + "/alpha.txt", "alpha\n");
        // An empty file is published too and has its own list line;
        // namesAListOverTheLaunchersBound() uses that line as its template.
        put(client + "/data/empty.dat", QByteArray());
        const Run published = run({client, web(), "10"});
        QVERIFY2(published.exitCode == 0, published.err.constData());
    }

    void findsWhatIsWrong_data()
    {
        // The text is also the key by which findsWhatIsWrong() picks what to break, so a new row
        // needs a branch of the same name there.
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("overHttp");
        // Patterns of what it prints about the problem, reading the folder and over HTTP.
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("expectedOverHttp");
        // A null expectedOverHttp means that the folder's pattern holds over HTTP as well; a text
        // of its own is given where the transport changes the message, as with HTTP 404.
        const struct {
            const char *damage;
            const char *expected;
            const char *expectedOverHttp;
        } cases[] = {
            {"nothing", "", ""},
            {"changed stream", "10_bz/game\\.exe: its MD5 is [0-9a-f]{32}, the list says [0-9a-f]{32} \\(changed", nullptr},
            {"truncated stream", "10_bz/data/%1: its MD5 is .*\\(cut short\\); does not unpack: the stream is cut short",
             nullptr},
            {"list not matching its hash", "10_bz\\.hash: does not match the list", nullptr},
            {"missing stream", "10_bz/alpha\\.txt: no such file", "10_bz/alpha\\.txt: missing \\(HTTP 404\\)"},
            {"missing list", "10_bz\\.list: missing", "10_bz\\.list: missing \\(HTTP 404\\)"},
            {"line with three fields", "10_bz\\.list: line 5: fewer than four fields", nullptr},
            {"path leaving the profile", "line 5 \\(\\.\\./alpha\\.txt\\): the path has an empty, \"\\.\" or \"\\.\\.\" part",
             nullptr},
            {"content other than listed", "10_bz/alpha\\.txt: unpacks to content with MD5 [0-9a-f]{32}, the list says", nullptr},
            {"size other than listed", "10_bz/alpha\\.txt: unpacks to 6 bytes, the list says 7", nullptr},
            {"listed size exceeded", "10_bz/game\\.exe: unpacks to more than the 1000 bytes the list says", nullptr},
            {"oversized hash", "10_bz\\.hash: larger than 4096 bytes", nullptr},
            {"stream longer than listed",
             "10_bz/game\\.exe: reading stopped after \\d+ bytes: longer than the \\d+ bytes the list says", nullptr},
        };
        for (const auto &c : cases) {
            // "%1": a name with letters that travel percent-encoded.
            const QString expected = QString::fromUtf8(c.expected).replace("%1", "Карта мира\\.pak");
            // When the pattern is shared, only the file name changes: "К" becomes "%D0%9A" and the
            // space "%20". The encoded name holds no character special to a regular expression;
            // the dot before "pak" is escaped by hand.
            const QString overHttp =
                c.expectedOverHttp ? QString::fromUtf8(c.expectedOverHttp)
                                   : QString::fromUtf8(c.expected)
                                         .replace("%1", QUrl::toPercentEncoding("Карта мира") + "\\.pak");
            // Each case gives two rows, one per way of reading, so 13 cases make 26 runs.
            QTest::newRow(qPrintable(QString(c.damage) + ", folder")) << c.damage << false << expected << overHttp;
            QTest::newRow(qPrintable(QString(c.damage) + ", HTTP")) << c.damage << true << expected << overHttp;
        }
    }

    void findsWhatIsWrong()
    {
        QFETCH(QString, damage);
        QFETCH(bool, overHttp);
        QFETCH(QString, expected);
        QFETCH(QString, expectedOverHttp);
        if (damage == "changed stream") {
            // A whole bzip2 stream of other content: it unpacks, but its MD5 is not the one in the
            // untouched list.
            put(profile() + "/game.exe", bzip2("another game\n"));
        } else if (damage == "truncated stream") {
            const QByteArray stream = TestFiles::read(profile() + "/data/Карта мира.pak");
            // Half a stream fails twice, by its MD5 and by not unpacking, and the expected pattern
            // asks for both messages.
            put(profile() + "/data/Карта мира.pak", stream.left(stream.size() / 2));
        } else if (damage == "list not matching its hash") {
            put(profile() + ".hash", md5Hex("another list"));
        } else if (damage == "missing stream") {
            QVERIFY(QFile::remove(profile() + "/alpha.txt"));
        } else if (damage == "missing list") {
            QVERIFY(QFile::remove(profile() + ".list"));
        } else if (damage == "line with three fields") {
            editList([](QByteArray &list) { list += "0;0;0\n"; });
        } else if (damage == "path leaving the profile") {
            // Copies the first line, which is that of alpha.txt, under a path that climbs out of
            // the profile. Were another file listed first, replace() would find nothing and the
            // added line would be a plain duplicate.
            editList([](QByteArray &list) { list += list.left(list.indexOf('\n') + 1).replace(";alpha.txt;", ";../alpha.txt;"); });
        } else if (damage == "content other than listed") {
            // A stream that is whole and listed as it is, but of other content.
            const QByteArray stream = bzip2("gamma\n");
            put(profile() + "/alpha.txt", stream);
            editList([&](QByteArray &list) {
                // Any position inside the line will do, since the newlines around it are looked up
                // next. Going back over the stream's size, a semicolon and 32 MD5 digits stays
                // within the line: with a two-digit size it is 35 characters back, at the start of
                // field 1.
                const int start = list.indexOf(";alpha.txt;") - 32 - QByteArray::number(stream.size()).size() - 1;
                // On the first line there is no earlier newline; lastIndexOf() then gives -1, and
                // adding 1 makes the start 0.
                const int lineStart = list.lastIndexOf('\n', start) + 1;
                const int lineEnd = list.indexOf('\n', start);
                QList<QByteArray> fields = list.mid(lineStart, lineEnd - lineStart).split(';');
                // Fields 1 and 2 are the MD5 and size of the packed stream. They are made right
                // for the new stream while the rest stays, so the stream passes and only its
                // unpacked content is wrong.
                fields[1] = md5Hex(stream);
                fields[2] = QByteArray::number(stream.size());
                list.replace(lineStart, lineEnd - lineStart, fields.join(';'));
            });
        } else if (damage == "size other than listed") {
            editList([](QByteArray &list) { list.replace(";alpha.txt;6\n", ";alpha.txt;7\n"); });
        } else if (damage == "listed size exceeded") {
            // The stream and its MD5 are untouched; only the promised unpacked size shrinks, so
            // the message must come from the limit on unpacking.
            editList([](QByteArray &list) { list.replace(";game.exe;200000\n", ";game.exe;1000\n"); });
        } else if (damage == "stream longer than listed") {
            // Far longer: reading stops one byte past what the list allows.
            put(profile() + "/game.exe", TestFiles::read(profile() + "/game.exe") + TestFiles::noise(8 << 20, 9));
        } else if (damage == "oversized hash") {
            // The correct MD5 still stands at the front; the 5000 spaces alone exceed the 4096
            // bytes accepted, so it is the length that is refused.
            put(profile() + ".hash", TestFiles::read(profile() + ".hash") + QByteArray(5000, ' '));
        }

        // Declared outside the if so that the server lives until the end of the test and answers
        // while verify runs.
        std::unique_ptr<StaticWebServer> server;
        QString where = web();
        if (overHttp) {
            server = std::make_unique<StaticWebServer>(web());
            QVERIFY(server->isRunning());
            where = server->url().toString();
        }
        const Run result = run({"verify", "--jobs", "2", where, "10"});
        if (damage == "nothing") {
            QVERIFY2(result.exitCode == 0, result.err.constData());
            QVERIFY2(result.out.startsWith("10_bz: 4 files checked, 0 problems;"), result.out.constData());
            return;
        }
        // A problem found in the publication gives exit code 1; wrong usage gives 2, as
        // refusesWhatIsNoCommand() checks.
        QCOMPARE(result.exitCode, 1);
        const QRegularExpression pattern(overHttp ? expectedOverHttp : expected);
        // An invalid pattern never matches, so without this check a slip in the table would look
        // like wrong output from the tool.
        QVERIFY2(pattern.isValid(), qPrintable(pattern.pattern()));
        QVERIFY2(pattern.match(QString::fromUtf8(result.err)).hasMatch(), result.err.constData());
        // The number of problems is left open, as one damage may be counted more than once; it
        // just must not be 0.
        QVERIFY2(QRegularExpression("^10_bz: .* [1-9][0-9]* problems").match(QString::fromUtf8(result.out)).hasMatch(),
                 result.out.constData());
    }

    // A list line naming a path that launchers refuse, its stream served beside the
    // others and matching the line: nothing is wrong but the name, and launchers refuse
    // the whole list over it.
    // Every launcher refuses a list over RequestLimits::listFileBytes, however right its
    // lines are: 8,500 lines of 4,000-byte paths, each naming a served stream.
    void namesAListOverTheLaunchersBound()
    {
        // The line of the empty file serves as a template: its MD5s and sizes stay right for every
        // copy, and only the path changes.
        QByteArray line;
        for (const QByteArray &served : TestFiles::read(profile() + ".list").split('\n'))
            if (served.contains(";data/empty.dat;"))
                line = served;
        QVERIFY(!line.isEmpty());
        const QString stream = profile() + "/data/empty.dat";
        // Only the folder of the first path is made. create_hard_link() makes no folders and
        // throws on failure, so longPath() has to give the same folder for every number.
        QVERIFY(QDir().mkpath(QFileInfo(profile() + '/' + longPath(0)).absolutePath()));
        QByteArray list;
        for (int i = 0; i < 8500; ++i) {
            const QString path = longPath(i);
            // replace() works in place, so it is applied to a copy; otherwise the second round
            // would no longer find "data/empty.dat".
            list += QByteArray(line).replace("data/empty.dat", path.toUtf8()) + '\n';
            // Hard links give the one stream 8,500 names without writing its data again, so each
            // line has a real file behind it.
            std::filesystem::create_hard_link(std::filesystem::u8path(stream.toStdString()),
                                              std::filesystem::u8path((profile() + '/' + path).toStdString()));
        }
        // 8,500 paths of 4,000 bytes are 34,000,000 bytes, already above 32 MiB or 33,554,432. The
        // check stops the test if shorter paths should ever bring the list under the bound.
        QVERIFY(list.size() > 32 * 1024 * 1024);
        // The new list replaces the old one whole. The published streams stay on disk unlisted,
        // which must not count as a problem: the summary below allows exactly one.
        editList([&](QByteArray &served) { served = list; });
        const Run result = run({"verify", web(), "10"});
        QCOMPARE(result.exitCode, 1);
        const QByteArray expected = "10_bz.list: " + QByteArray::number(list.size()) +
                                    " bytes, over the 33554432 bytes launchers accept for a list";
        QVERIFY2(result.err.contains(expected), result.err.constData());
        // Nothing else is wrong with it.
        QVERIFY2(result.out.contains("8500 files checked, 1 problems"), result.out.constData());
    }

    void namesLaunchersRefuse_data()
    {
        QTest::addColumn<QString>("name");
        // Windows keeps device names such as CON and LPT1 reserved even with an extension and
        // inside a folder.
        QTest::newRow("device") << "CON.txt";
        QTest::newRow("device in a folder") << "data/lpt1.pak";
        QTest::newRow("colon") << "colon:x.txt";
        // Windows drops a dot or space at the end of a name, so such a file would land under
        // another name than the listed one.
        QTest::newRow("trailing dot") << "trail.";
        QTest::newRow("trailing space in a folder") << "data /x.txt";
    }

    void namesLaunchersRefuse()
    {
        QFETCH(QString, name);
        // Ties the table to the Manifest code: a name that it began to accept would fail here,
        // before verify is asked.
        QVERIFY(Manifest::safeRelativePath(name).isNull());
        put(profile() + '/' + name, TestFiles::read(profile() + "/alpha.txt"));
        editList([&](QByteArray &list) {
            // The stream written above is a copy of alpha.txt's, so alpha.txt's line with only the
            // path changed describes it correctly.
            list += list.left(list.indexOf('\n') + 1).replace(";alpha.txt;", ';' + name.toUtf8() + ';');
        });
        const Run result = run({"verify", web(), "10"});
        QCOMPARE(result.exitCode, 1);
        const QByteArray expected = "10_bz.list: line 5 (" + name.toUtf8() + "): launchers refuse the whole list";
        QVERIFY2(result.err.contains(expected), result.err.constData());
    }

    // A line that names on Windows the file of another line, or the folder it needs:
    // each is served and matches its line, and launchers refuse the whole list.
    void namesOneFileOnWindows_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("clash");
        QTest::newRow("letter case") << "ALPHA.TXT" << "\"alpha.txt\" and \"ALPHA.TXT\" name one file on Windows";
        // On Linux this is a single file name containing a backslash; on Windows the backslash
        // separates folders and letter case does not count.
        QTest::newRow("backslash") << "DATA\\EMPTY.DAT"
                                   << "\"data/empty.dat\" and \"DATA\\EMPTY.DAT\" name one file on Windows";
        // Needs a file system that tells letter case apart, where the file alpha.txt and the
        // folder Alpha.txt can stand side by side.
        QTest::newRow("a file as a folder")
            << "Alpha.txt/in.txt" << "\"alpha.txt\" and \"Alpha.txt/in.txt\" need one name for a file and for a folder";
    }

    void namesOneFileOnWindows()
    {
        QFETCH(QString, name);
        QFETCH(QString, clash);
        put(profile() + '/' + name, TestFiles::read(profile() + "/alpha.txt"));
        editList([&](QByteArray &list) {
            list += list.left(list.indexOf('\n') + 1).replace(";alpha.txt;", ';' + name.toUtf8() + ';');
        });
        const Run result = run({"verify", web(), "10"});
        QCOMPARE(result.exitCode, 1);
        // Names and messages hold dots and backslashes, hence the escaping. The other line's
        // number is left open as one digit, since it depends on which published file the name
        // clashes with.
        const QRegularExpression expected(
            QStringLiteral("10_bz\\.list: line 5 \\(%1\\): launchers refuse the whole list over this line and line \\d: %2")
                .arg(QRegularExpression::escape(name), QRegularExpression::escape(clash)));
        QVERIFY2(expected.match(QString::fromUtf8(result.err)).hasMatch(), result.err.constData());
    }

    void readsTheAddressesLaunchersRead()
    {
        StaticWebServer server(web());
        QVERIFY(server.isRunning());
        const Run result = run({"verify", server.url().toString(), "10"});
        QVERIFY2(result.exitCode == 0, result.err.constData());
        QStringList asked;
        for (const QString &target : server.requests()) {
            const QStringList parts = target.split('?');
            // Each request must carry one query, "rnd=" and 13 digits. It is cut off here because
            // its value changes, and only the paths are compared.
            QVERIFY2(parts.size() == 2 && QRegularExpression("^rnd=\\d{13}$").match(parts[1]).hasMatch(),
                     qPrintable(target));
            asked << parts[0];
        }
        // Requests may arrive in any order, so both lists are sorted. Repeats remain, so the
        // comparison also fails if an address is asked for twice.
        asked.sort();
        QStringList launcher;
        // The hash, the list and the four streams: all that verify may ask for, and nothing else.
        for (const QString &name : {QStringLiteral(".hash"), QStringLiteral(".list"), QStringLiteral("/alpha.txt"),
                                    QStringLiteral("/data/empty.dat"), QStringLiteral("/data/Карта мира.pak"),
                                    QStringLiteral("/game.exe")})
            launcher << QUrl(Manifest::updateResourceUrl(server.url().toString(), "10_bz", name)).path(QUrl::FullyEncoded);
        launcher.sort();
        QCOMPARE(asked, launcher);
    }

    void refusesWhatIsNoCommand_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<int>("exitCode");
        // "WWW" stands for the web root and is filled in by the test. Exit code 2 goes with a
        // usage message, 1 with a well-formed command that could not succeed.
        QTest::newRow("no project") << QStringList{"verify", "WWW"} << QByteArray("usage:") << 2;
        QTest::newRow("project id with /") << QStringList{"verify", "WWW", "1/2"} << QByteArray("must not contain") << 1;
        QTest::newRow("no such web root") << QStringList{"verify", "WWW/none", "10"} << QByteArray("10_bz.list: missing") << 1;
        QTest::newRow("nobody listening") << QStringList{"verify", "http://127.0.0.1:9/", "10"}
                                          << QByteArray("10_bz.list: Connection refused") << 1;
        QTest::newRow("a publishing option") << QStringList{"verify", "--level", "3", "WWW", "10"}
                                             << QByteArray("usage:") << 2;
    }

    void refusesWhatIsNoCommand()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, message);
        QFETCH(int, exitCode);
        // Replaces inside the argument too, so "WWW/none" becomes a folder that does not exist
        // under the real web root.
        for (QString &argument : arguments)
            argument.replace("WWW", web());
        const Run result = run(arguments);
        QCOMPARE(result.exitCode, exitCode);
        QVERIFY2(result.err.contains(message), result.err.constData());
    }
};

// Runs on a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(TestPublishVerify)
#include "tst_publishverify.moc"
