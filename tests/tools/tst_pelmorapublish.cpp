#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <fstream>

// The publisher run as operators run it; its output is checked with tools of its own
// (QCryptographicHash, the bzip2 program), not with the launcher's reader.
class TestPelmoraPublish : public QObject {
    Q_OBJECT

    struct Run {
        int exitCode;
        QByteArray out;
        QByteArray err;
    };

    static Run run(const QStringList &arguments)
    {
        QProcess process;
        process.start(QStringLiteral(PELMORA_TOOLS_DIR "/pelmora-publish"), arguments);
        if (!process.waitForFinished(120000))
            return {-1, {}, {}};
        return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
    }

    static void put(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
        file.write(bytes);
    }

    static QByteArray contents(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static QByteArray md5Hex(const QByteArray &bytes)
    {
        return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
    }

    static QByteArray bunzip(const QString &path)
    {
        QProcess bzip2;
        bzip2.start(QStringLiteral("bzip2"), {QStringLiteral("-dc"), path});
        if (!bzip2.waitForFinished(60000) || bzip2.exitStatus() != QProcess::NormalExit ||
            bzip2.exitCode() != 0)
            return QByteArray("bzip2 -dc failed: ") + bzip2.readAllStandardError();
        return bzip2.readAllStandardOutput();
    }

    // Files below `folder`, relative, hidden ones included.
    static QStringList filesBelow(const QString &folder)
    {
        QStringList files;
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << QDir(folder).relativeFilePath(it.next());
        files.sort();
        return files;
    }

    // A small client: nested folders, a Cyrillic name, an empty file, a hidden file,
    // binary content, names whose byte order differs from a dictionary's, and a link.
    static void makeClient(const QString &client)
    {
        QByteArray binary;
        QRandomGenerator random(12345);
        for (int i = 0; i < 300000; ++i)
            binary.append(char(i % 3 ? random.bounded(256) : i % 256));
        put(client + "/game.exe", binary);
        put(client + "/data/Карта мира.pak", QString("Карта: север, юг\n").toUtf8().repeated(500));
        put(client + "/data/deep/er/empty.dat", QByteArray());
        put(client + "/.hidden", "hidden\n");
        put(client + "/Zeta.txt", "zeta\n");
        put(client + "/alpha.txt", "alpha\r\n");
        put(client + "/data-notes.txt", "notes\n");
        QVERIFY(QFile::link("game.exe", client + "/linked.exe"));
    }

    // Checks a publication against the client; `lines` gets its list lines. Callers
    // stop when the current test has failed.
    static void verifyPublication(const QString &client, const QString &webRoot, const QString &id,
                                  QList<QByteArray> &lines)
    {
        const QString base = webRoot + "/ov/pelmora/" + id + "_bz";
        const QByteArray list = contents(base + ".list");
        QCOMPARE(contents(base + ".hash"), md5Hex(list));
        lines = list.split('\n');
        QVERIFY2(lines.takeLast().isEmpty(), "every line ends with a line feed, nothing follows");
        QStringList paths;
        const QRegularExpression format("^([0-9a-f]{32});([0-9a-f]{32});([0-9]+);([^;]+)$");
        for (const QByteArray &line : qAsConst(lines)) {
            const QRegularExpressionMatch match = format.match(QString::fromUtf8(line));
            QVERIFY2(match.hasMatch(), line.constData());
            const QString path = match.captured(4);
            const QByteArray original = contents(client + '/' + path);
            const QByteArray stream = contents(base + '/' + path);
            QVERIFY2(QFileInfo(client + '/' + path).isFile(), qPrintable(path));
            QCOMPARE(match.captured(1).toLatin1(), md5Hex(original));
            QCOMPARE(match.captured(2).toLatin1(), md5Hex(stream));
            QCOMPARE(match.captured(3).toLongLong(), qint64(stream.size()));
            QCOMPARE(bunzip(base + '/' + path), original);
            paths << path;
        }
        QStringList byBytes = paths;
        std::sort(byBytes.begin(), byBytes.end(),
                  [](const QString &a, const QString &b) { return a.toUtf8() < b.toUtf8(); });
        QCOMPARE(paths, byBytes);
        paths.sort();
        QCOMPARE(filesBelow(base), paths); // no stream that the list does not name
    }

private slots:
    void publishesEveryFileOfTheClient()
    {
        QTemporaryDir dir;
        const QString client = dir.filePath("client");
        makeClient(client);
        const Run result = run({"--jobs", "2", client, dir.filePath("www"), "10"});
        QVERIFY2(result.exitCode == 0, result.err.constData());
        QVERIFY2(result.out.contains(" 8 files, "), result.out.constData());
        QList<QByteArray> lines;
        verifyPublication(client, dir.filePath("www"), "10", lines);
        if (QTest::currentTestFailed())
            return;
        QStringList paths;
        for (const QByteArray &line : lines)
            paths << QString::fromUtf8(line.split(';').value(3));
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

        put(client + "/data/Карта мира.pak", "new map\n");
        QVERIFY(QFile::remove(client + "/alpha.txt"));
        QVERIFY(QDir(client + "/data/deep").removeRecursively());
        put(profile + "/stray.bin", "left by hand");
        const Run result = run({client, dir.filePath("www"), "10"});
        QVERIFY2(result.exitCode == 0, result.err.constData());
        QList<QByteArray> after;
        verifyPublication(client, dir.filePath("www"), "10", after);
        if (QTest::currentTestFailed())
            return;

        QVERIFY(contents(profile + ".hash") != firstHash);
        QVERIFY(!QFileInfo::exists(profile + "/data/deep")); // emptied folders go too
        const auto changed = [](const QByteArray &line) {
            return line.endsWith(";data/Карта мира.pak");
        };
        const auto removed = [](const QByteArray &line) {
            return line.endsWith(";alpha.txt") || line.endsWith(";data/deep/er/empty.dat");
        };
        QCOMPARE(std::count_if(before.begin(), before.end(), removed), 2);
        const auto oldChanged = std::find_if(before.begin(), before.end(), changed);
        const auto newChanged = std::find_if(after.begin(), after.end(), changed);
        QVERIFY(oldChanged != before.end() && newChanged != after.end());
        QVERIFY(oldChanged->left(32) != newChanged->left(32));
        before.erase(std::remove_if(before.begin(), before.end(), removed), before.end());
        before.erase(std::remove_if(before.begin(), before.end(), changed), before.end());
        QList<QByteArray> unchanged = after;
        unchanged.erase(std::remove_if(unchanged.begin(), unchanged.end(), changed), unchanged.end());
        QCOMPARE(unchanged, before);
    }

    void anEmptyClientGivesAnEmptyList()
    {
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.filePath("client/only/folders")));
        const Run result = run({dir.filePath("client"), dir.filePath("www"), "7"});
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.err.contains("only/folders/: empty folder"), result.err.constData());
        QVERIFY2(result.err.contains("holds no files"), result.err.constData());
        QFile list(dir.filePath("www/ov/pelmora/7_bz.list"));
        QVERIFY(list.exists());
        QCOMPARE(list.size(), 0);
        QCOMPARE(contents(dir.filePath("www/ov/pelmora/7_bz.hash")),
                 QByteArray("d41d8cd98f00b204e9800998ecf8427e"));
    }

    void clearErrors_data()
    {
        // "CLIENT", "WWW" and "FILE" stand for the case's paths; `entry` is a raw file name
        // put into the client beside an ordinary file.
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<int>("exitCode");
        const QStringList normal{"CLIENT", "WWW", "10"};
        QTest::newRow("missing client folder") << QByteArray() << QStringList{"CLIENT/nothing", "WWW", "10"}
                                               << QByteArray("no such folder") << 1;
        QTest::newRow("\";\" in a name")
            << QByteArray("data/a;b.pak") << normal << QByteArray("\"data/a;b.pak\": a path with \";\"") << 1;
        QTest::newRow("line break in a name")
            << QByteArray("a\nb") << normal << QByteArray("\"a\\nb\": a path with a line break") << 1;
        QTest::newRow("space before a name")
            << QByteArray(" lead") << normal
            << QByteArray("\" lead\": a path that starts or ends with white space") << 1;
        QTest::newRow("name not UTF-8")
            << QByteArray("bad\xff") << normal << QByteArray("not valid UTF-8") << 1;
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
            QDir().mkpath(QFileInfo(QFile::decodeName(path)).absolutePath());
            QVERIFY(std::ofstream(path.toStdString()).good());
        }
        for (QString &argument : arguments)
            argument.replace("CLIENT", client)
                .replace("WWW", dir.filePath("www"))
                .replace("FILE", dir.filePath("file"));
        const Run result = run(arguments);
        if (!entry.isEmpty() && entry != "LINK") // QTemporaryDir cannot see a name that is not UTF-8
            std::remove((QFile::encodeName(client) + '/' + entry).constData());
        QCOMPARE(result.exitCode, exitCode);
        QVERIFY2(result.err.contains(message), result.err.constData());
        QVERIFY(result.out.isEmpty());
        // Nothing a server could serve: no manifest anywhere.
        QDirIterator manifests(dir.path(), {"*.list", "*.hash"}, QDir::Files, QDirIterator::Subdirectories);
        QVERIFY2(!manifests.hasNext(), qPrintable(manifests.hasNext() ? manifests.next() : QString()));
        QVERIFY(!QFileInfo::exists(client + "/www"));
    }
};

QTEST_GUILESS_MAIN(TestPelmoraPublish)
#include "tst_pelmorapublish.moc"
