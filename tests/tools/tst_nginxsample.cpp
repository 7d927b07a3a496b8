/*
 * Publishes two releases with the real tool, starts one nginx over them and checks the answers it
 * gives. initTestCase() does the publishing and starts the server, which then stays up for all the
 * tests. Each test first calls serve() to choose the release behind the "current" link, because
 * the link keeps whatever the test before it left. Requests then go through get(), or through the
 * tool's own verify command, and are compared with the published files on disk.
 */
#include "PublishFixture.h"
#include "support/TestFiles.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>


using namespace PublishFixture;

// docs/nginx-pelmora.conf in a real nginx on 127.0.0.1, serving releases written by
// pelmora-publish through a symbolic link that is switched while it runs. Skipped
// where nginx is not installed (Debian: nginx).
class TestNginxSample : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Declared after dir and so destroyed before it: the process is gone before its folder is
    // removed.
    QProcess nginx;
    quint16 port = 0;
    QNetworkAccessManager network;

    QString path(const QString &name) const { return dir.filePath(name); }

    // The target is relative and resolves from the folder that holds the link, so "A" leads to
    // releases/A beside it.
    void serve(const QString &release) { switchLink(path("current"), "releases/" + release); }

    // Waits up to ten seconds in a local event loop and hands the reply to the caller, who must
    // delete it. A reply that has not finished by then is returned all the same, and the checks on
    // it fail.
    QNetworkReply *get(const QString &target, const QByteArray &range = {})
    {
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(target)));
        if (!range.isEmpty())
            request.setRawHeader("Range", range);
        QNetworkReply *reply = network.get(request);
        QSignalSpy done(reply, &QNetworkReply::finished);
        done.wait(10000);
        return reply;
    }

    // Without an HTTP answer the attribute is an invalid variant and this gives 0, which matches
    // no status the tests accept.
    static int status(QNetworkReply *reply)
    {
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

private slots:
    void initTestCase()
    {
        // Only these folders are searched, not PATH, which often lacks the sbin folders for an
        // ordinary user.
        const QString program = QStandardPaths::findExecutable("nginx", {"/usr/sbin", "/usr/local/sbin", "/usr/bin"});
        if (program.isEmpty())
            QSKIP("nginx is not installed (Debian: apt-get install nginx); the sample configuration is untested");
        QVERIFY(dir.isValid());
        // nginx's workers may run as another user (nobody, when started by root).
        QVERIFY(QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | QFile::ReadOther |
                                                      QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup));

        // The two clients differ in a known way: game.exe is made with the same arguments, the map
        // and the readme change, and added.dat is new. Verify must therefore count 3 files for A
        // and 4 for B.
        put(path("clientA/game.exe"), TestFiles::noise(300000, 1));
        put(path("clientA/data/Карта мира.pak"), QByteArray("map ").repeated(5000));
        put(path("clientA/readme.txt"), "old\n");
        put(path("clientB/game.exe"), TestFiles::noise(300000, 1));
        put(path("clientB/data/Карта мира.pak"), QByteArray("new map ").repeated(5000));
        put(path("clientB/readme.txt"), "new\n");
        put(path("clientB/data/added.dat"), "added\n");
        QCOMPARE(run({path("clientA"), path("releases/A"), "10"}).exitCode, 0);
        serve("A");
        // Staging is given the "current" link, so release A has to be published and linked before
        // this runs.
        QCOMPARE(run({"--stage", path("releases/B"), path("clientB"), path("current"), "10"}).exitCode, 0);

        // A free port on the loopback address, then the sample with it put in.
        {
            // Port 0 lets the system choose. The probe closes at the end of this block, which
            // frees the port for nginx to bind.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        }
        QFile sample(QStringLiteral(PELMORA_SOURCE_DIR "/docs/nginx-pelmora.conf"));
        QVERIFY(sample.open(QIODevice::ReadOnly));
        QByteArray server = sample.readAll();
        // replace() changes nothing when the text is absent, and nginx would then start with the
        // sample's own port and root. This check turns such a mismatch into a clear failure.
        QVERIFY2(server.contains("    listen 80;\n") && server.contains("    root /srv/pelmora/current;\n"),
                 "the sample's listen and root lines are the ones this test adapts");
        server.replace("    listen 80;\n", QStringLiteral("    listen 127.0.0.1:%1;\n").arg(port).toUtf8());
        server.replace("    root /srv/pelmora/current;\n", "    root " + QFile::encodeName(path("current")) + ";\n");
        put(path("nginx/server.conf"), server);
        const QByteArray scratch = QFile::encodeName(path("nginx"));
        // With the daemon off nginx stays in the foreground, so the state of the process tells
        // whether it is still running. The pid, log and temporary paths all lie in the test's
        // folder, so no system folder has to be writable.
        put(path("nginx/nginx.conf"),
            "daemon off;\nworker_processes 1;\npid " + scratch + "/nginx.pid;\nerror_log " + scratch +
                "/error.log;\nevents { worker_connections 64; }\nhttp {\n    access_log " + scratch +
                "/access.log;\n    client_body_temp_path " + scratch + "/body;\n    proxy_temp_path " + scratch +
                "/proxy;\n    fastcgi_temp_path " + scratch + "/fastcgi;\n    uwsgi_temp_path " + scratch +
                "/uwsgi;\n    scgi_temp_path " + scratch + "/scgi;\n    include " + scratch + "/server.conf;\n}\n");
        // timeout(1) ends it should this test never get to.
        nginx.setProcessChannelMode(QProcess::MergedChannels);
        // The 120 seconds cover all the tests together, as nginx is started once. The child
        // process is timeout, which passes the signal from terminate() on to nginx.
        nginx.start("timeout", {"120", program, "-p", path("nginx"), "-c", path("nginx/nginx.conf")});
        QVERIFY(nginx.waitForStarted(10000));
        QDeadlineTimer deadline(10000);
        // The pid file shows that nginx got past reading its configuration. The loop also ends
        // when the process exits, for example on a bad directive, and the next check then prints
        // its output and error log.
        while (!deadline.hasExpired() && !QFile::exists(path("nginx/nginx.pid")) && nginx.state() == QProcess::Running)
            QTest::qWait(20);
        QVERIFY2(nginx.state() == QProcess::Running,
                 (nginx.readAll() + TestFiles::read(path("nginx/error.log"))).constData());
        QTest::qWait(100);
    }

    void cleanupTestCase()
    {
        // Nothing is left to end when the tests were skipped or nginx has already exited.
        if (nginx.state() != QProcess::NotRunning) {
            nginx.terminate();
            if (!nginx.waitForFinished(10000))
                nginx.kill();
        }
    }

    void servesWhatLaunchersAskFor()
    {
        serve("A");
        const Run verified = run({"verify", QStringLiteral("http://127.0.0.1:%1/").arg(port), "10"});
        QVERIFY2(verified.exitCode == 0, verified.err.constData());
        QVERIFY2(verified.out.startsWith("10_bz: 3 files checked, 0 problems"), verified.out.constData());

        // The query must not affect which file is found. The list has to be revalidated on each
        // use, or a cached copy would hide a newly switched release.
        std::unique_ptr<QNetworkReply> list(get("/ov/pelmora/10_bz.list?rnd=1765843200000&hash=ab12"));
        QCOMPARE(status(list.get()), 200);
        QCOMPARE(list->readAll(), TestFiles::read(path("releases/A/ov/pelmora/10_bz.list")));
        QCOMPARE(list->rawHeader("Cache-Control"), QByteArray("no-cache"));
    }

    void resumesWithByteRanges()
    {
        serve("A");
        const QByteArray stream = TestFiles::read(path("releases/A/ov/pelmora/10_bz/game.exe"));
        std::unique_ptr<QNetworkReply> whole(get("/ov/pelmora/10_bz/game.exe?rnd=1"));
        QCOMPARE(status(whole.get()), 200);
        const QByteArray etag = whole->rawHeader("ETag");
        QVERIFY(!etag.isEmpty());
        // An open range asks for everything from offset 1000, which is stream.mid(1000). Status
        // 200 here would mean the whole file was sent again.
        std::unique_ptr<QNetworkReply> rest(get("/ov/pelmora/10_bz/game.exe?rnd=2", "bytes=1000-"));
        QCOMPARE(status(rest.get()), 206);
        QCOMPARE(rest->readAll(), stream.mid(1000));
    }

    // Packs and indexes: verify over them, several ranges in one request, and caching
    // for long, unlike the list.
    void servesChunksInRanges()
    {
        // Release C has the same three files as A, published with chunks as well, so verify counts
        // each of them both ways.
        QCOMPARE(run({"--chunks", path("clientA"), path("releases/C"), "10"}).exitCode, 0);
        serve("C");
        const Run verified = run({"verify", QStringLiteral("http://127.0.0.1:%1/").arg(port), "10"});
        QVERIFY2(verified.exitCode == 0, verified.err.constData());
        QVERIFY2(verified.out.startsWith("10_bz: 3 files checked (3 also from chunks), 0 problems"),
                 verified.out.constData());

        const QString chunks = path("releases/C/ov/pelmora/10_bz.chunks");
        // Packs are named by their content, so the largest is the one that holds the ranges asked for.
        const QStringList packs = QDir(chunks).entryList({"*.pack"}, QDir::Files, QDir::Size);
        QVERIFY(!packs.isEmpty());
        const QByteArray pack = TestFiles::read(chunks + '/' + packs.first());
        // The last range asked for below ends at byte 299, so a shorter pack could not fill it.
        QVERIFY2(pack.size() > 300, qPrintable(QString::number(pack.size())));
        const QString address = "/ov/pelmora/10_bz.chunks/" + packs.first() + "?rnd=1";
        // Both ends of a range are included: 100-199 is 100 bytes, the same as mid(100, 100).
        std::unique_ptr<QNetworkReply> one(get(address, "bytes=100-199"));
        QCOMPARE(status(one.get()), 206);
        QCOMPARE(one->readAll(), pack.mid(100, 100));
        QCOMPARE(one->rawHeader("Cache-Control"), QByteArray("public, max-age=31536000, immutable"));
        std::unique_ptr<QNetworkReply> several(get(address, "bytes=0-9,200-299"));
        QCOMPARE(status(several.get()), 206);
        QVERIFY2(several->header(QNetworkRequest::ContentTypeHeader).toString().startsWith("multipart/byteranges"),
                 qPrintable(several->header(QNetworkRequest::ContentTypeHeader).toString()));
        // Each part of a multipart answer has its own headers and boundary, so the two pieces, 10
        // and 100 bytes, are looked for inside the body instead of comparing it whole.
        const QByteArray body = several->readAll();
        QVERIFY(body.contains(pack.mid(0, 10)) && body.contains(pack.mid(200, 100)));
        const QStringList indexes = QDir(chunks).entryList({"*.idx"});
        QVERIFY(!indexes.isEmpty());
        std::unique_ptr<QNetworkReply> index(get("/ov/pelmora/10_bz.chunks/" + indexes.first() + "?rnd=2"));
        QCOMPARE(status(index.get()), 200);
        QCOMPARE(index->readAll(), TestFiles::read(chunks + '/' + indexes.first()));
        QCOMPARE(index->rawHeader("Cache-Control"), QByteArray("public, max-age=31536000, immutable"));
        std::unique_ptr<QNetworkReply> list(get("/ov/pelmora/10_bz.list?rnd=3"));
        QCOMPARE(list->rawHeader("Cache-Control"), QByteArray("no-cache"));
    }

    void refusesWhatIsNotAFile_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("profile folder") << "/ov/pelmora/10_bz/";
        QTest::newRow("update folder") << "/ov/pelmora/";
        // The test creates this file in the release, so a refusal comes from the configuration and
        // not from a missing file.
        QTest::newRow("outside the update folder") << "/index.html";
        QTest::newRow("climbing") << "/ov/pelmora/../../nginx/nginx.conf";
        QTest::newRow("missing stream") << "/ov/pelmora/10_bz/none.pak";
        QTest::newRow("symbolic link in a release") << "/ov/pelmora/10_bz/escape.html";
    }

    void refusesWhatIsNotAFile()
    {
        QFETCH(QString, target);
        // Runs again for every row: put() overwrites the page, while link() fails once the link
        // exists, so the check below looks at the link itself and not at that result.
        put(path("releases/A/index.html"), "<p>not served</p>\n");
        QFile::link(path("releases/A/index.html"), path("releases/A/ov/pelmora/10_bz/escape.html"));
        QVERIFY(QFileInfo(path("releases/A/ov/pelmora/10_bz/escape.html")).isSymLink());
        serve("A");
        std::unique_ptr<QNetworkReply> reply(get(target));
        // Either status counts as a refusal. The page's text must not appear in the body either,
        // whichever way the target led to it.
        QVERIFY2(status(reply.get()) == 403 || status(reply.get()) == 404, qPrintable(QString::number(status(reply.get()))));
        QVERIFY(!reply->readAll().contains("<p>not served</p>"));
    }

    void followsTheSwitchAtOnce()
    {
        serve("A");
        // Verifying A first makes nginx open files through the old link, so a path it held on to
        // would show after the switch as 3 files instead of 4.
        QCOMPARE(run({"verify", QStringLiteral("http://127.0.0.1:%1/").arg(port), "10"}).exitCode, 0);
        serve("B");
        const Run verified = run({"verify", QStringLiteral("http://127.0.0.1:%1/").arg(port), "10"});
        QVERIFY2(verified.exitCode == 0, verified.err.constData());
        QVERIFY2(verified.out.startsWith("10_bz: 4 files checked, 0 problems"), verified.out.constData());
        std::unique_ptr<QNetworkReply> readme(get("/ov/pelmora/10_bz.hash?rnd=3"));
        QCOMPARE(readme->readAll(), TestFiles::read(path("releases/B/ov/pelmora/10_bz.hash")));
    }
};

QTEST_GUILESS_MAIN(TestNginxSample)
#include "tst_nginxsample.moc"
