/*
 * Runs the publisher on client folders built in temporary directories and checks what appears
 * under the web root. For project 10 that is ov/pelmora/10_bz.list, its MD5 in 10_bz.hash and the
 * compressed streams in the folder 10_bz. verifyPublication() recomputes each list field from the
 * client file and the served stream, while sameFile() tells by hard links whether a stream was
 * kept or written anew. Cases for refused input expect an exit code, a message and no list.
 * Helpers that use QVERIFY end only themselves on failure, so callers must ask currentTestFailed()
 * before they go on.
 */
#include "PublishFixture.h"
#include "updater/Manifest.h"

#include <QDirIterator>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace PublishFixture;

// The publisher run as operators run it; its output is checked with tools of its own
// (QCryptographicHash, the bzip2 program), not with the launcher's reader.
class TestPelmoraPublish : public QObject {
    Q_OBJECT

    static QByteArray contents(const QString &path)
    {
        // A missing file and an empty one both give no bytes. Where that difference matters,
        // existence is checked separately.
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static QByteArray bunzip(const QString &path)
    {
        QProcess bzip2;
        bzip2.start(QStringLiteral("bzip2"), {QStringLiteral("-dc"), path});
        // Returns the failure as text rather than empty bytes. The client contains an empty file,
        // and a failed unpacking must not pass for its content.
        if (!bzip2.waitForFinished(60000) || bzip2.exitStatus() != QProcess::NormalExit ||
            bzip2.exitCode() != 0)
            return QByteArray("bzip2 -dc failed: ") + bzip2.readAllStandardError();
        return bzip2.readAllStandardOutput();
    }

    // Files below `folder`, relative, hidden ones included.
    static QStringList filesBelow(const QString &folder)
    {
        QStringList files;
        // Links to folders are not followed and empty folders do not show up. The Hidden flag is
        // needed for ".hidden".
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << QDir(folder).relativeFilePath(it.next());
        // The iterator promises no order; sorting makes two results comparable.
        files.sort();
        return files;
    }

    // A small client: nested folders, a Cyrillic name, an empty file, a hidden file,
    // binary content, names whose byte order differs from a dictionary's, and a link.
    static void makeClient(const QString &client)
    {
        QByteArray binary;
        // The fixed seed gives the same bytes on each run.
        QRandomGenerator random(12345);
        for (int i = 0; i < 300000; ++i)
            binary.append(char(i % 3 ? random.bounded(256) : i % 256));
        // Every third byte follows a simple count and the other two are random, so the content
        // compresses only partly.
        put(client + "/game.exe", binary);
        put(client + "/data/Карта мира.pak", QString("Карта: север, юг\n").toUtf8().repeated(500));
        put(client + "/data/deep/er/empty.dat", QByteArray());
        put(client + "/.hidden", "hidden\n");
        put(client + "/Zeta.txt", "zeta\n");
        put(client + "/alpha.txt", "alpha\r\n");
        put(client + "/data-notes.txt", "notes\n");
        // The link's target is relative to its own folder. It counts as a file of its own, which
        // brings the client to eight files.
        QVERIFY(QFile::link("game.exe", client + "/linked.exe"));
    }

    // Checks a publication against the client; `lines` gets its list lines. Callers
    // stop when the current test has failed.
    static void verifyPublication(const QString &client, const QString &webRoot, const QString &id,
                                  QList<QByteArray> &lines)
    {
        const QString base = webRoot + "/ov/pelmora/" + id + "_bz";
        const QByteArray list = contents(base + ".list");
        // The .hash file holds the 32 digits and nothing else, not even a line feed.
        QCOMPARE(contents(base + ".hash"), md5Hex(list));
        lines = list.split('\n');
        // Text that ends with a line feed splits into its lines plus one empty piece, which is
        // removed here before the lines are matched.
        QVERIFY2(lines.takeLast().isEmpty(), "every line ends with a line feed, nothing follows");
        QStringList paths;
        // Launchers read the first four fields; the fifth is the size unpacked.
        const QRegularExpression format("^([0-9a-f]{32});([0-9a-f]{32});([0-9]+);([^;]+);([0-9]+)$");
        // Fields in order: MD5 of the client file, MD5 of the stream, size of the stream, path,
        // size of the client file. A path cannot contain ";" because that separates the fields.
        for (const QByteArray &line : qAsConst(lines)) {
            const QRegularExpressionMatch match = format.match(QString::fromUtf8(line));
            QVERIFY2(match.hasMatch(), line.constData());
            const QString path = match.captured(4);
            const QByteArray original = contents(client + '/' + path);
            const QByteArray stream = contents(base + '/' + path);
            // contents() gives no bytes for a missing file too, so this check shows that the
            // listed file really exists. isFile() follows links, which lets linked.exe pass.
            QVERIFY2(QFileInfo(client + '/' + path).isFile(), qPrintable(path));
            QCOMPARE(match.captured(1).toLatin1(), md5Hex(original));
            QCOMPARE(match.captured(2).toLatin1(), md5Hex(stream));
            QCOMPARE(match.captured(3).toLongLong(), qint64(stream.size()));
            QCOMPARE(match.captured(5).toLongLong(), qint64(original.size()));
            QCOMPARE(bunzip(base + '/' + path), original);
            paths << path;
        }
        // Sorts by UTF-8 bytes explicitly. QString compares UTF-16 units, which gives another
        // order for some characters.
        QStringList byBytes = paths;
        std::sort(byBytes.begin(), byBytes.end(),
                  [](const QString &a, const QString &b) { return a.toUtf8() < b.toUtf8(); });
        QCOMPARE(paths, byBytes);
        // filesBelow() sorts as QString does, so the paths are put in that order before the two
        // are compared.
        paths.sort();
        QCOMPARE(filesBelow(base), paths); // no stream that the list does not name
    }

    // Whether two paths are one file (hard links of each other).
    static bool sameFile(const QString &a, const QString &b)
    {
        std::error_code error;
        // The overload with an error code returns false for a missing path instead of throwing. A
        // false result therefore means "different" only where both files are known to exist.
        return std::filesystem::equivalent(std::filesystem::u8path(a.toStdString()),
                                           std::filesystem::u8path(b.toStdString()), error);
    }

    // Every file below `folder` with the MD5 of its content.
    static QMap<QString, QByteArray> snapshot(const QString &folder)
    {
        // Records paths and content only. Times and file identity may change without a difference
        // here.
        QMap<QString, QByteArray> files;
        for (const QString &path : filesBelow(folder))
            files.insert(path, md5Hex(contents(folder + '/' + path)));
        return files;
    }

    // "…; 7 reused, 2 packed" from the publisher's last line.
    static QByteArray counts(const Run &result)
    {
        // The 2 skips the semicolon and the space after it, and trimmed() drops the line feed.
        // Without a semicolon nearly the whole output is returned, and the comparison fails with
        // it in view.
        return result.out.mid(result.out.lastIndexOf(';') + 2).trimmed();
    }

private slots:
    void publishesEveryFileOfTheClient()
    {
        QTemporaryDir dir;
        const QString client = dir.filePath("client");
        makeClient(client);
        // With two jobs, files may finish in another order than the list needs, so the order
        // checked below cannot simply be the order of completion.
        const Run result = run({"--jobs", "2", client, dir.filePath("www"), "10"});
        QVERIFY2(result.exitCode == 0, result.err.constData());
        QVERIFY2(result.out.contains(" 8 files, "), result.out.constData());
        QList<QByteArray> lines;
        verifyPublication(client, dir.filePath("www"), "10", lines);
        // QVERIFY inside the helper returns from the helper only. Without this check the case
        // would go on with lines that failed their checks.
        if (QTest::currentTestFailed())
            return;
        QStringList paths;
        for (const QByteArray &line : lines)
            paths << QString::fromUtf8(line.split(';').value(3));
        // Byte order puts "Z" before "a", where a dictionary would not. "data-notes.txt" comes
        // before "data/" because "-" is 0x2D and "/" is 0x2F, and Cyrillic letters follow the
        // ASCII ones.
        QCOMPARE(paths,
                 (QStringList{".hidden", "Zeta.txt", "alpha.txt", "data-notes.txt", "data/deep/er/empty.dat",
                              "data/Карта мира.pak", "game.exe", "linked.exe"}));
    }

    void republishingReplacesTheProfile()
    {
        QTemporaryDir dir;
        const QString client = dir.filePath("client");
        const QString profile = dir.filePath("www/ov/pelmora/10_bz");
        makeClient(client);
        QCOMPARE(run({client, dir.filePath("www"), "10"}).exitCode, 0);
        const QByteArray firstHash = contents(profile + ".hash");
        QList<QByteArray> before;
        verifyPublication(client, dir.filePath("www"), "10", before);
        if (QTest::currentTestFailed())
            return;

        // One file gets new content and two disappear, alpha.txt and the empty file in the removed
        // folder, which leaves five untouched.
        put(client + "/data/Карта мира.pak", "new map\n");
        QVERIFY(QFile::remove(client + "/alpha.txt"));
        QVERIFY(QDir(client + "/data/deep").removeRecursively());
        // A file that no list names. verifyPublication() compares the served folder with the list,
        // so it fails if this one survives the second run.
        put(profile + "/stray.bin", "left by hand");
        const Run result = run({client, dir.filePath("www"), "10"});
        QVERIFY2(result.exitCode == 0, result.err.constData());
        QList<QByteArray> after;
        verifyPublication(client, dir.filePath("www"), "10", after);
        if (QTest::currentTestFailed())
            return;

        QVERIFY(contents(profile + ".hash") != firstHash);
        QVERIFY(!QFileInfo::exists(profile + "/data/deep")); // emptied folders go too
        // The semicolons on both sides make the text match the whole path field, not part of a
        // longer path.
        const auto changed = [](const QByteArray &line) {
            return line.contains(";data/Карта мира.pak;");
        };
        const auto removed = [](const QByteArray &line) {
            return line.contains(";alpha.txt;") || line.contains(";data/deep/er/empty.dat;");
        };
        // Makes sure that both lines were in the first list; otherwise their absence later would
        // prove nothing.
        QCOMPARE(std::count_if(before.begin(), before.end(), removed), 2);
        const auto oldChanged = std::find_if(before.begin(), before.end(), changed);
        const auto newChanged = std::find_if(after.begin(), after.end(), changed);
        QVERIFY(oldChanged != before.end() && newChanged != after.end());
        // The first 32 bytes of a line are the MD5 of the client file.
        QVERIFY(oldChanged->left(32) != newChanged->left(32));
        // Without the removed and the changed lines, five of the first eight remain. They must
        // equal the new list without its changed line, in the same order and with the same stream
        // digests.
        before.erase(std::remove_if(before.begin(), before.end(), removed), before.end());
        before.erase(std::remove_if(before.begin(), before.end(), changed), before.end());
        QList<QByteArray> unchanged = after;
        unchanged.erase(std::remove_if(unchanged.begin(), unchanged.end(), changed), unchanged.end());
        QCOMPARE(unchanged, before);
    }

    void unchangedFilesKeepTheirServedStreams()
    {
        QTemporaryDir dir;
        const QString client = dir.filePath("client");
        const QString web = dir.filePath("www");
        const QString profile = web + "/ov/pelmora/10_bz";
        makeClient(client);
        Run result = run({client, web, "10"});
        QVERIFY2(result.exitCode == 0, result.err.constData());
        // Nothing was served before the first run, so nothing can be reused.
        QCOMPARE(counts(result), QByteArray("0 reused, 8 packed"));
        // Hard links to the first streams tell afterwards which ones were kept as they were.
        QVERIFY(QDir().mkpath(dir.filePath("first")));
        for (const char *name : {"game.exe", "Zeta.txt", "alpha.txt"})
            std::filesystem::create_hard_link(std::filesystem::u8path((profile + '/' + name).toStdString()),
                                              std::filesystem::u8path(dir.filePath("first/").toStdString() + name));

        put(client + "/Zeta.txt", "zeta, second edition\n");               // changed
        put(client + "/bin/game-copy.exe", contents(client + "/game.exe")); // known content, new path
        {
            // A served stream that no longer matches its list is not trusted.
            QFile damaged(profile + "/alpha.txt");
            // One added byte changes both size and MD5 of the stream, so it no longer agrees with
            // the list, although the client's alpha.txt is unchanged.
            QVERIFY(damaged.open(QIODevice::Append));
            damaged.write("x");
        }
        result = run({client, web, "10"});
        QVERIFY2(result.exitCode == 0, result.err.constData());
        // Nine files now: Zeta.txt is packed for its new content and alpha.txt for its damaged
        // stream. The other seven are reused, among them the copy of game.exe, whose content was
        // already served.
        QCOMPARE(counts(result), QByteArray("7 reused, 2 packed"));
        QList<QByteArray> lines;
        verifyPublication(client, web, "10", lines);
        if (QTest::currentTestFailed())
            return;
        // The hard link made after the first run still points to the served stream, so it was
        // neither rewritten nor replaced.
        QVERIFY(sameFile(dir.filePath("first/game.exe"), profile + "/game.exe"));
        // Linked, not packed: game.exe and linked.exe were served with that content.
        QVERIFY(sameFile(profile + "/game.exe", profile + "/bin/game-copy.exe") ||
                sameFile(profile + "/linked.exe", profile + "/bin/game-copy.exe"));
        // verifyPublication() has already shown that the served file exists, so a false result
        // here does mean another file.
        QVERIFY(!sameFile(dir.filePath("first/Zeta.txt"), profile + "/Zeta.txt"));
        // first/alpha.txt is a second name of the damaged stream and holds the added byte too. The
        // publisher must have made a new file instead of keeping or rewriting that one.
        QVERIFY(!sameFile(dir.filePath("first/alpha.txt"), profile + "/alpha.txt"));

        const QByteArray hash = contents(profile + ".hash");
        result = run({client, web, "10"});
        // With nothing changed, the nine files are all reused, and the list's digest stays the
        // same.
        QCOMPARE(counts(result), QByteArray("9 reused, 0 packed"));
        QCOMPARE(contents(profile + ".hash"), hash);
    }

    void stagingLeavesTheLiveRootAsItIs()
    {
        QTemporaryDir dir;
        const QString client = dir.filePath("client");
        const QString web = dir.filePath("www");
        const QString stage = dir.filePath("next");
        makeClient(client);
        // A second project and a page outside the profiles give the stage something to carry over
        // besides the project being published.
        put(dir.filePath("other/readme.txt"), "another project\n");
        QCOMPARE(run({client, web, "10"}).exitCode, 0);
        QCOMPARE(run({dir.filePath("other"), web, "11"}).exitCode, 0);
        put(web + "/index.html", "<p>update server</p>\n");
        // Taken after the live root is complete and before the staged run, so a difference can
        // only come from that run.
        const QMap<QString, QByteArray> live = snapshot(web);

        put(client + "/data-notes.txt", "notes, revised\n");
        const Run result = run({"--stage", stage, client, web, "10"});
        QVERIFY2(result.exitCode == 0, result.err.constData());
        // Only data-notes.txt differs from what the live root serves: seven of the eight streams
        // are reused.
        QCOMPARE(counts(result), QByteArray("7 reused, 1 packed"));
        QCOMPARE(snapshot(web), live);
        QList<QByteArray> lines;
        verifyPublication(client, stage, "10", lines);
        if (QTest::currentTestFailed())
            return;

        // A complete web root: the rest of the live one, linked.
        for (const char *path : {"index.html", "ov/pelmora/11_bz.list", "ov/pelmora/11_bz.hash",
                                 "ov/pelmora/11_bz/readme.txt", "ov/pelmora/10_bz/game.exe",
                                 "ov/pelmora/10_bz/data/Карта мира.pak"})
            QVERIFY2(sameFile(web + '/' + path, stage + '/' + path), path);
        // Changed files must be new ones. Names linked to one file share its content, so writing
        // through the staged name would change the live file as well.
        QVERIFY(!sameFile(web + "/ov/pelmora/10_bz/data-notes.txt", stage + "/ov/pelmora/10_bz/data-notes.txt"));
        QVERIFY(!sameFile(web + "/ov/pelmora/10_bz.list", stage + "/ov/pelmora/10_bz.list"));
    }

    void holdKeepsTheStreamsAndEmptiesTheList()
    {
        QTemporaryDir dir;
        const QString client = dir.filePath("client");
        const QString web = dir.filePath("www");
        const QString hold = dir.filePath("hold");
        makeClient(client);
        QCOMPARE(run({client, web, "10"}).exitCode, 0);
        const QMap<QString, QByteArray> live = snapshot(web);
        const Run result = run({"hold", "--stage", hold, web, "10"});
        QVERIFY2(result.exitCode == 0, result.err.constData());
        QCOMPARE(snapshot(web), live);
        QCOMPARE(contents(hold + "/ov/pelmora/10_bz.list"), QByteArray());
        // The digest is that of no bytes, so it matches the emptied list.
        QCOMPARE(contents(hold + "/ov/pelmora/10_bz.hash"), md5Hex(QByteArray()));
        const QStringList streams = filesBelow(web + "/ov/pelmora/10_bz");
        // The count guards the comparisons below: with no streams served, they would pass without
        // checking anything.
        QCOMPARE(streams.size(), 8);
        QCOMPARE(filesBelow(hold + "/ov/pelmora/10_bz"), streams);
        for (const QString &stream : streams)
            QVERIFY2(sameFile(web + "/ov/pelmora/10_bz/" + stream, hold + "/ov/pelmora/10_bz/" + stream),
                     qPrintable(stream));
    }

    void progress_data()
    {
        QTest::addColumn<bool>("terminal");
        QTest::addColumn<bool>("chunks");
        // Into a log each progress report is a line of its own; on a terminal one line is redrawn
        // in place.
        QTest::newRow("into a log") << false << false;
        QTest::newRow("on a terminal") << true << false;
        // Every file is read twice then, and still counted once.
        QTest::newRow("into a log, with chunks") << false << true;
    }

    void progress()
    {
        QFETCH(bool, terminal);
        QFETCH(bool, chunks);
        QTemporaryDir dir;
        const QString client = dir.filePath("client");
        // Noise does not compress: about two seconds of bzip2 on one thread.
        QByteArray noise;
        QRandomGenerator random(7);
        // 3 << 20 is 3,145,728 bytes, or 3 MiB.
        for (int i = 0; i < 3 << 20; ++i)
            noise.append(char(random.bounded(256)));
        // left() and right() of 3 MiB each return the whole noise, so the file is four copies, 12
        // MiB. The two small files add 8 bytes, which do not show in the "12.0 MiB" expected
        // below. bzip2 packs blocks of at most 900 kB, so copies 3 MiB apart do not help it
        // compress.
        put(client + "/big.pak", noise + noise.left(3 << 20) + noise.right(3 << 20) + noise);
        put(client + "/small-1.txt", "one\n");
        put(client + "/small-2.txt", "two\n");
        // One job and a report every tenth of a second make the run long enough to be drawn
        // several times.
        QStringList arguments{"--jobs", "1", "--progress-every", "0.1", client, dir.filePath("www"), "10"};
        if (chunks)
            arguments.prepend("--chunks");
        QByteArray err;
        if (terminal) {
            // Only the row with a terminal needs script(1), so the other rows run without it.
            if (QStandardPaths::findExecutable("script").isEmpty())
                QSKIP("no script(1) to give the publisher a terminal (Debian: bsdutils)");
            // script(1) runs the command on a pseudo-terminal and copies what it writes.
            QStringList quoted;
            // script takes the command as one text for a shell, so each argument is put in single
            // quotes.
            for (const QString &argument : QStringList{PELMORA_TOOLS_DIR "/pelmora-publish"} + arguments)
                quoted << '\'' + argument + '\'';
            QProcess script;
            // -e passes on the publisher's exit code, which the check below relies on, -q leaves
            // out script's own messages, and the recording goes to /dev/null.
            script.start("script", {"-qec", quoted.join(' '), "/dev/null"});
            QVERIFY(script.waitForFinished(120000));
            QCOMPARE(script.exitCode(), 0);
            // On a pseudo-terminal standard output and standard error arrive together, so the
            // summary is in this text as well.
            err = script.readAllStandardOutput();
            QVERIFY2(err.contains("\r\033[K"), err.constData()); // the line is cleared before the summary
            QVERIFY2(!err.contains("MiB\n") && !err.contains("left\n"), err.constData());
            QVERIFY2(err.contains(" 3 files, "), err.constData());
        } else {
            const Run result = run(arguments);
            QCOMPARE(result.exitCode, 0);
            err = result.err;
            // A carriage return or an escape sequence would clutter a log file, so neither may
            // appear when the output is no terminal.
            QVERIFY2(!err.contains('\r') && !err.contains('\033'), err.constData());
        }
        // Each drawing of the line: files, bytes, and once the run is under way, rate and time left.
        const QRegularExpression line("publishing: (\\d+)/3 files, ([0-9.]+)/12\\.0 MiB"
                                      "(, [0-9.]+ MiB/s, \\d+:\\d\\d left)?");
        // The expression fixes the totals at 3 files and 12.0 MiB, so a total that counted the
        // chunk reading as extra work would not match. The third group is empty while no rate is
        // shown yet.
        QRegularExpressionMatchIterator it = line.globalMatch(QString::fromUtf8(err));
        int drawn = 0;
        int withRate = 0;
        double lastBytes = 0;
        while (it.hasNext()) {
            const QRegularExpressionMatch match = it.next();
            ++drawn;
            withRate += match.captured(3).isEmpty() ? 0 : 1;
            // The amount done may stand still between two drawings but must not go back.
            QVERIFY2(match.captured(2).toDouble() >= lastBytes, err.constData());
            lastBytes = match.captured(2).toDouble();
        }
        // Three drawings show that progress was reported during the run, and one with a rate shows
        // that the time left was estimated.
        QVERIFY2(drawn >= 3 && withRate >= 1, err.constData());
        QVERIFY2(lastBytes > 0, err.constData());
        if (!terminal)
            QCOMPARE(err.count("publishing: "), drawn); // nothing but whole progress lines
    }

    void anEmptyClientGivesAnEmptyList()
    {
        QTemporaryDir dir;
        // Creates folders only, so the client exists but has nothing to list.
        QVERIFY(QDir().mkpath(dir.filePath("client/only/folders")));
        const Run result = run({dir.filePath("client"), dir.filePath("www"), "7"});
        // An empty client is published with a warning on standard error, not refused.
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.err.contains("only/folders/: empty folder"), result.err.constData());
        QVERIFY2(result.err.contains("holds no files"), result.err.constData());
        // Existence and size are checked through QFile, because contents() cannot tell an empty
        // list from a missing one.
        QFile list(dir.filePath("www/ov/pelmora/7_bz.list"));
        QVERIFY(list.exists());
        QCOMPARE(list.size(), 0);
        QCOMPARE(contents(dir.filePath("www/ov/pelmora/7_bz.hash")),
                 QByteArray("d41d8cd98f00b204e9800998ecf8427e"));
    }

    // Launchers refuse a whole list over one name their rule refuses, so such a client
    // must never be published; every other name must be. The launcher's own reading of
    // each name is asked too, so the table cannot drift from what launchers do.
    void namesLaunchersRefuse_data()
    {
        // For a refused name the publisher must fail, and for the others it must publish. The
        // launcher's own rule has to agree with the table in both cases.
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("refused");
        QTest::newRow("device") << "CON.txt" << true;
        QTest::newRow("device, lower case, no extension") << "data/nul" << true;
        // Windows ignores letter case and the space before the extension, so this still names the
        // port.
        QTest::newRow("device, space before the extension") << "Com1 .log" << true;
        QTest::newRow("printer port with a superscript") << QString::fromUtf8("LPT\u00B9.txt") << true;
        QTest::newRow("device as a folder") << "AUX/readme.txt" << true;
        QTest::newRow("colon") << "colon:x.txt" << true;
        QTest::newRow("trailing dot") << "trail." << true;
        QTest::newRow("trailing dot on a folder") << "data./a.txt" << true;
        QTest::newRow("dots only") << "..." << true;
        QTest::newRow("character Windows forbids") << "what?.txt" << true;
        QTest::newRow("control character") << "tab\there" << true;
        QTest::newRow("longer than a device") << "CONSOLE.txt" << false;
        // The reserved port names have a single digit, so COM10 is an ordinary name. This row and
        // its neighbours guard against a rule that refuses too much.
        QTest::newRow("port number 10") << "com10.log" << false;
        QTest::newRow("device name inside a name") << "nul-not.txt" << false;
        QTest::newRow("dots inside") << "x..y.z" << false;
    }

    void namesLaunchersRefuse()
    {
        QFETCH(QString, name);
        QFETCH(bool, refused);
        // A null path is how the launcher's code refuses a name.
        QCOMPARE(Manifest::safeRelativePath(name).isNull(), refused);

        QTemporaryDir dir;
        const QString client = dir.filePath("client");
        // An ordinary file beside the named one shows that a refusal comes from the name and not
        // from an empty client.
        put(client + "/ok.txt", "fine\n");
        put(client + '/' + name, "named\n");
        const Run result = run({client, dir.filePath("www"), "10"});
        const QString list = dir.filePath("www/ov/pelmora/10_bz.list");
        if (!refused) {
            QVERIFY2(result.exitCode == 0, result.err.constData());
            // The semicolons on both sides make the name match a whole path field of the list.
            QVERIFY2(contents(list).contains(';' + name.toUtf8() + ';'), contents(list).constData());
            return;
        }
        QCOMPARE(result.exitCode, 1);
        const QByteArray named = '"' + name.toUtf8() + "\": launchers refuse a list that names it: ";
        QVERIFY2(result.err.contains(named), result.err.constData());
        // One refused name must keep the whole list from being written, although ok.txt alone
        // could be published.
        QVERIFY(!QFileInfo::exists(list));
    }

    // Launchers read a list of up to RequestLimits::listFileBytes; a longer one makes
    // every update fail. Empty files with paths of 4,000 bytes reach it.
    void refusesAListOverTheLaunchersBound()
    {
        QTemporaryDir dir;
        const QString client = dir.filePath("client");
        // std::ofstream creates no folders. Making the folder of the first path is enough as long
        // as the other long paths lie in it too; otherwise the loop below fails.
        QVERIFY(QDir().mkpath(QFileInfo(client + '/' + longPath(0)).absolutePath()));
        // 8,500 paths of about 4,000 bytes are some 34,000,000 bytes, just over the bound of
        // 33,554,432.
        const int files = 8500;
        for (int i = 0; i < files; ++i)
            QVERIFY(std::ofstream((QFile::encodeName(client) + '/' + longPath(i).toUtf8()).toStdString()).good());
        // Counts the paths alone. Digests, sizes and separators only add to that, so the list is
        // certainly over the bound.
        QVERIFY(qint64(files) * longPath(0).size() > 32 * 1024 * 1024);
        // The bound must hold in both modes. The refused first run leaves nothing that could
        // affect the second, as the checks at the end of the loop show.
        for (const QStringList &options : {QStringList(), QStringList{"--chunks"}}) {
            const Run result = run(options + QStringList{client, dir.filePath("www"), "10"});
            QCOMPARE(result.exitCode, 1);
            QVERIFY2(result.err.contains("10_bz.list: at least ") &&
                         result.err.contains(" bytes, over the 33554432 bytes launchers accept for a list"),
                     result.err.constData());
            QVERIFY(!QFileInfo::exists(dir.filePath("www/ov/pelmora/10_bz.list")));
            // Refused before any stream was written.
            QVERIFY(!QFileInfo::exists(dir.filePath("www/ov/pelmora/10_bz")));
        }
    }

    // The list names files only: a link to a folder would publish the folder's files
    // again under the link's name, twice more for every level of links below it.
    void refusesLinksToFolders_data()
    {
        QTest::addColumn<int>("levels");
        QTest::addColumn<QStringList>("links"); // the links that are named
        QTest::newRow("one link to a folder") << 0 << QStringList{"\"alias\""};
        // A sample of the six links made for three levels, enough to show that deeper folders are
        // examined too.
        QTest::newRow("two links per level, three levels")
            << 3 << QStringList{"\"level0/a\"", "\"level0/b\"", "\"level1/a\"", "\"level2/b\""};
    }

    void refusesLinksToFolders()
    {
        QFETCH(int, levels);
        QFETCH(QStringList, links);
        QTemporaryDir dir;
        const QString client = dir.filePath("client");
        put(client + "/data/x.txt", "x\n");
        QVERIFY(QFile::link("data", client + "/alias"));
        // A link to a file inside the client is allowed. It is here to show that only links to
        // folders are refused.
        QVERIFY(QFile::link("data/x.txt", client + "/file-link.txt"));
        // With levels at 3 this makes the folders level0 to level3, with two links in each but the
        // last, so following them would reach level3 in 2 x 2 x 2 = 8 ways. The second condition
        // keeps the one-link row, where levels is 0, from getting a level0 folder.
        for (int level = 0; level <= levels && levels > 0; ++level) {
            const QString folder = client + QStringLiteral("/level%1").arg(level);
            put(folder + "/file.txt", "level\n");
            if (level < levels) {
                // The target is relative to the folder that holds the link and does not exist yet.
                // A symbolic link may be made first; the next round creates its folder.
                QVERIFY(QFile::link(QStringLiteral("../level%1").arg(level + 1), folder + "/a"));
                QVERIFY(QFile::link(QStringLiteral("../level%1").arg(level + 1), folder + "/b"));
            }
        }
        const Run result = run({client, dir.filePath("www"), "10"});
        QCOMPARE(result.exitCode, 1);
        for (const QString &link : links)
            QVERIFY2(result.err.contains((link + ": symbolic link to a folder").toUtf8()), result.err.constData());
        // The permitted link must not be mentioned among the refused ones.
        QVERIFY2(!result.err.contains("file-link.txt"), result.err.constData());
        QVERIFY(!QFileInfo::exists(dir.filePath("www/ov/pelmora/10_bz.list")));
    }

    // Names that are two files here and one on Windows: launchers refuse the list, so
    // the client is not published, and the error names both.
    void namesOneOnWindows_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("clash"); // "" where the names stay apart on Windows too
        QTest::newRow("letter case") << "Data/X.txt" << "data/x.txt" << "name one file";
        // Here a backslash is an ordinary character and both files can exist. Windows takes it as
        // a separator, which makes the two paths one.
        QTest::newRow("backslash in a name") << "data/x.txt" << "data\\x.txt" << "name one file";
        QTest::newRow("Cyrillic letter case") << QString::fromUtf8("Карта.pak") << QString::fromUtf8("карта.PAK") << "name one file";
        // "Data" is a file and "data" a folder. Without letter case, one name would have to be
        // both.
        QTest::newRow("a file and a folder") << "Data" << "data/x.txt" << "need one name for a file and for a folder";
        // Full case folding would turn sharp s into ss, but Windows keeps these names apart, so
        // refusing them would be too strict.
        QTest::newRow("sharp s and double s") << QString::fromUtf8("stra\u00dfe.txt") << "STRASSE.txt" << "";
    }

    void namesOneOnWindows()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QString, clash);
        QTemporaryDir dir;
        const QString client = dir.filePath("client");
        put(client + '/' + first, "first\n");
        put(client + '/' + second, "second\n");
        const Run result = run({client, dir.filePath("www"), "10"});
        const QString list = dir.filePath("www/ov/pelmora/10_bz.list");
        // An empty clash means that both names must be published together.
        if (clash.isEmpty()) {
            QVERIFY2(result.exitCode == 0, result.err.constData());
            return;
        }
        QCOMPARE(result.exitCode, 1);
        // Listed in the order of the list: by their bytes.
        const bool firstEarlier = first.toUtf8() < second.toUtf8();
        // The message names the two in byte order, whichever was created first: "Data/X.txt"
        // precedes "data/x.txt" because "D" is 0x44 and "d" is 0x64.
        const QString named = QStringLiteral("launchers refuse a list that names both: \"%1\" and \"%2\" %3 on Windows")
                                  .arg(firstEarlier ? first : second, firstEarlier ? second : first, clash);
        QVERIFY2(QString::fromUtf8(result.err).contains(named), result.err.constData());
        QVERIFY(!QFileInfo::exists(list));
    }

    void clearErrors_data()
    {
        // "CLIENT", "WWW" and "FILE" stand for the case's paths; `entry` is a raw file name
        // put into the client beside an ordinary file.
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("message");
        // Code 2 goes with the rows whose options or number of arguments are wrong, code 1 with
        // those whose paths, names or project id are refused.
        QTest::addColumn<int>("exitCode");
        const QStringList normal{"CLIENT", "WWW", "10"};
        QTest::newRow("missing client folder") << QByteArray() << QStringList{"CLIENT/nothing", "WWW", "10"}
                                               << QByteArray("no such folder") << 1;
        QTest::newRow("\";\" in a name")
            << QByteArray("data/a;b.pak") << normal << QByteArray("\"data/a;b.pak\": a path with \";\"") << 1;
        // The message writes the line break as a backslash and an n, so the error stays on one
        // line.
        QTest::newRow("line break in a name")
            << QByteArray("a\nb") << normal << QByteArray("\"a\\nb\": a path with a line break") << 1;
        QTest::newRow("space before a name")
            << QByteArray(" lead") << normal
            << QByteArray("\" lead\": a path that starts or ends with white space") << 1;
        // The byte 0xFF does not occur in valid UTF-8.
        QTest::newRow("name not UTF-8")
            << QByteArray("bad\xff") << normal << QByteArray("not valid UTF-8") << 1;
        // LINK is not a file name: the test below makes a link called "escape" to a file beside
        // the client folder instead.
        QTest::newRow("link leaving the folder")
            << QByteArray("LINK") << normal << QByteArray("\"escape\": symbolic link leads outside") << 1;
        QTest::newRow("empty project id")
            << QByteArray() << QStringList{"CLIENT", "WWW", ""} << QByteArray("the project id is empty") << 1;
        QTest::newRow("project id with /")
            << QByteArray() << QStringList{"CLIENT", "WWW", "a/b"} << QByteArray("must not contain") << 1;
        QTest::newRow("project id with ..")
            << QByteArray() << QStringList{"CLIENT", "WWW", "..x"} << QByteArray("must not contain") << 1;
        QTest::newRow("web root is a file") << QByteArray() << QStringList{"CLIENT", "FILE", "10"}
                                            << QByteArray("cannot create the folder") << 1;
        // A web root inside the client would make the published streams part of the next run's
        // input.
        QTest::newRow("web root inside the client")
            << QByteArray() << QStringList{"CLIENT", "CLIENT/www", "10"} << QByteArray("overlap") << 1;
        QTest::newRow("too few arguments")
            << QByteArray() << QStringList{"CLIENT", "WWW"} << QByteArray("usage:") << 2;
        QTest::newRow("level out of range")
            << QByteArray() << QStringList{"--level", "10", "CLIENT", "WWW", "10"}
            << QByteArray("--level takes") << 2;
        QTest::newRow("jobs not a number")
            << QByteArray() << QStringList{"--jobs", "two", "CLIENT", "WWW", "10"}
            << QByteArray("--jobs takes") << 2;
        QTest::newRow("unknown option")
            << QByteArray() << QStringList{"--fast", "CLIENT", "WWW", "10"} << QByteArray("usage:") << 2;
        QTest::newRow("progress interval negative")
            << QByteArray() << QStringList{"--progress-every", "-1", "CLIENT", "WWW", "10"}
            << QByteArray("--progress-every takes") << 2;
        QTest::newRow("stage inside the web root")
            << QByteArray() << QStringList{"--stage", "WWW/next", "CLIENT", "WWW", "10"}
            << QByteArray("overlap: put the stage beside the web root") << 1;
        // The client folder contains ok.txt, so it serves as a stage that is not empty.
        QTest::newRow("stage not empty")
            << QByteArray() << QStringList{"--stage", "CLIENT", "CLIENT", "WWW", "10"}
            << QByteArray("the stage must be a new or empty folder") << 1;
        QTest::newRow("hold without a stage")
            << QByteArray() << QStringList{"hold", "WWW", "10"} << QByteArray("hold needs --stage") << 2;
        // Nothing has been published in this case, so the web root has no project 10 to put on
        // hold.
        QTest::newRow("hold of a project not served")
            << QByteArray() << QStringList{"hold", "--stage", "WWW2", "WWW", "10"}
            << QByteArray("the web root does not serve the project") << 1;
    }

    void clearErrors()
    {
        QFETCH(QByteArray, entry);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, message);
        QFETCH(int, exitCode);
        QTemporaryDir dir;
        const QString client = dir.filePath("client");
        put(client + "/ok.txt", "fine\n");
        put(dir.filePath("file"), "a file, not a folder\n");
        if (entry == "LINK") {
            put(dir.filePath("outside.txt"), "not the client's\n");
            QVERIFY(QFile::link(dir.filePath("outside.txt"), client + "/escape"));
        } else if (!entry.isEmpty()) {
            // Raw bytes: a name that is not UTF-8 cannot pass through QString.
            const QByteArray path = QFile::encodeName(client) + '/' + entry;
            // An entry such as "data/a;b.pak" needs its folder first, because std::ofstream
            // creates none.
            QDir().mkpath(QFileInfo(QFile::decodeName(path)).absolutePath());
            QVERIFY(std::ofstream(path.toStdString()).good());
        }
        // Replaces inside the argument too, so "CLIENT/www" becomes a path below the client
        // folder.
        for (QString &argument : arguments)
            argument.replace("CLIENT", client)
                .replace("WWW2", dir.filePath("www2"))
                .replace("WWW", dir.filePath("www"))
                .replace("FILE", dir.filePath("file"));
        const Run result = run(arguments);
        // Done before the checks, because a failing one returns at once and would leave the file
        // behind.
        if (!entry.isEmpty() && entry != "LINK") // QTemporaryDir cannot see a name that is not UTF-8
            std::remove((QFile::encodeName(client) + '/' + entry).constData());
        QCOMPARE(result.exitCode, exitCode);
        QVERIFY2(result.err.contains(message), result.err.constData());
        // Errors belong on standard error; standard output is for the summary of a run that
        // succeeded.
        QVERIFY(result.out.isEmpty());
        // Nothing a server could serve: no manifest anywhere.
        QDirIterator manifests(dir.path(), {"*.list", "*.hash"}, QDir::Files, QDirIterator::Subdirectories);
        // Searches the whole temporary directory, so a manifest written into a stage or into the
        // client folder is found as well as one in the web root.
        QVERIFY2(!manifests.hasNext(), qPrintable(manifests.hasNext() ? manifests.next() : QString()));
        // The row that puts the web root inside the client must be refused before that folder is
        // created.
        QVERIFY(!QFileInfo::exists(client + "/www"));
    }
};

// Like the other tools tests, this needs only QCoreApplication, and the moc file below belongs to
// the class declared here.
QTEST_GUILESS_MAIN(TestPelmoraPublish)
#include "tst_pelmorapublish.moc"
