/*
 * Starts the service named by PELMORA_SERVICE_PATH once for the whole run and talks to it over
 * loopback HTTP. initTestCase reads the service's address from its first output line, the tests
 * post enveloped requests to that address and compare the answers, and cleanupTestCase stops the
 * process and checks how it ended. The process, its address and the records file are shared by the
 * tests, so a test that reads the records has to pick out its own entry.
 */
#include "login/PelmoraForm.h"
#include "net/Payload.h"
#include "net/QueryText.h"
#include "net/UrlReq.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

// The launcher's envelope against pelmora-service's, both ways, over real HTTP: the
// service must open what encodePayload makes, and decodePayload must open what the
// service answers. And the captcha it draws against the login window's panel.
class TestPelmoraService : public QObject {
    Q_OBJECT

    QTemporaryDir scratch;
    // Declared after scratch and so destroyed before it: QProcess ends a child that is still
    // running before the folder with its records is removed.
    QProcess service;
    // Set by initTestCase and ending in a slash, so the tests append "auth" or "status" directly.
    QString baseUrl;

    QString recordsPath() const { return scratch.filePath(QStringLiteral("records.jsonl")); }

    // POSTs `body` with the launcher's request object; the status, and the body in `answer`.
    static int post(const QString &url, const QByteArray &body, QByteArray *answer)
    {
        UrlReq request(nullptr);
        // Connected before the request starts, so the signal cannot be missed.
        QSignalSpy finished(&request, &UrlReq::signalFinished);
        request.post(url, body, true, UrlReq::userAgent(), 20000);
        // wait() runs the event loop meanwhile. Without a signal the result is 0, which equals
        // neither the 200 nor the 400 the tests expect, and `answer` stays as it was.
        if (!finished.wait(30000))
            return 0;
        *answer = request.body;
        return request.status();
    }

    static QByteArray signInRequest(const QString &login, const QString &password)
    {
        // Built the way the login window builds it: indented JSON, every value a string.
        QJsonObject request;
        request.insert(QStringLiteral("format"), QStringLiteral("json"));
        request.insert(QStringLiteral("type"), QStringLiteral("auth"));
        request.insert(QStringLiteral("pid"), QStringLiteral("77"));
        request.insert(QStringLiteral("login"), login);
        // The lower-case hex MD5 of the UTF-8 bytes. The encoding matters because the demo
        // password has Cyrillic letters.
        request.insert(QStringLiteral("password"),
                       QString::fromLatin1(QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex()));
        request.insert(QStringLiteral("admin"), QStringLiteral("0"));
        request.insert(QStringLiteral("version"), QStringLiteral("1.0.8 (c1305)"));
        request.insert(QStringLiteral("uts"), QString::number(QDateTime::currentMSecsSinceEpoch()));
        return QJsonDocument(request).toJson(QJsonDocument::Indented);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(scratch.isValid());
        service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service.start(QStringLiteral(PELMORA_SERVICE_PATH),
                      {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--idle-timeout"),
                       QStringLiteral("120"), QStringLiteral("--records"), recordsPath()});
        QVERIFY(service.waitForStarted(10000));
        // Output may arrive in pieces, so the loop goes on until a whole line is there; one
        // deadline covers all the waits. If it expires, the match below fails and shows what was
        // read.
        QDeadlineTimer deadline(15000);
        while (!service.canReadLine() && !deadline.hasExpired())
            service.waitForReadyRead(int(deadline.remainingTime()));
        const QString first = QString::fromUtf8(service.readLine()).trimmed();
        // The capture keeps the final slash: a line ending in ":50123/" gives a baseUrl ending in
        // ":50123/".
        static const QRegularExpression listening(QStringLiteral("^Listening on (http://127\\.0\\.0\\.1:\\d+/)$"));
        const QRegularExpressionMatch match = listening.match(first);
        QVERIFY2(match.hasMatch(), qPrintable(first));
        baseUrl = match.captured(1);
    }

    void cleanupTestCase()
    {
        if (service.state() == QProcess::NotRunning)
            return;
        // terminate() asks the process to end instead of killing it, so exit code 0 also shows
        // that the service winds down in order.
        service.terminate();
        QVERIFY(service.waitForFinished(15000));
        QCOMPARE(service.exitCode(), 0);
    }

    void signIn_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("errorNumber");
        QTest::newRow("demo") << "demo" << QString::fromUtf8("пелмора-demo") << 0;
        // Latin letters where the demo password has Cyrillic ones, so the hash differs. The other
        // rows share one password, and there the login alone decides the answer.
        QTest::newRow("wrong password") << "demo" << "pelmora-demo" << 16;
        QTest::newRow("blocked") << "blocked" << QString::fromUtf8("пелмора-demo") << 17;
        QTest::newRow("notice") << "notice" << QString::fromUtf8("пелмора-demo") << 30;
    }

    void signIn()
    {
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(int, errorNumber);
        QByteArray answer;
        // Refusals come with status 200 too; the outcome is in errno, inside the envelope.
        QCOMPARE(post(baseUrl + QStringLiteral("auth"), encodePayload(signInRequest(login, password), "06"), &answer),
                 200);
        const QByteArray text = decodePayload(answer);
        QVERIFY2(!text.isEmpty(), answer.left(80).constData());
        QJsonParseError error{};
        const QJsonObject object = QJsonDocument::fromJson(text, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        // A missing errno reads as -1, which no row expects; a default of 0 would pass for a
        // successful sign-in.
        QCOMPARE(object.value(QStringLiteral("errno")).toInt(-1), errorNumber);
        if (errorNumber == 0) {
            QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{40}$"))
                        .match(object.value(QStringLiteral("sessid")).toString())
                        .hasMatch());
            QCOMPARE(object.value(QStringLiteral("pid")).toString(), QStringLiteral("77"));
        }
        if (errorNumber == 30)
            QVERIFY(!object.value(QStringLiteral("errstr")).toString().isEmpty());
    }

    // The panel shows the picture at its own size and cuts off whatever lies beyond.
    void captchaFitsTheLoginWindowsPanel()
    {
        QByteArray answer;
        QCOMPARE(post(baseUrl + QStringLiteral("auth"),
                      encodePayload(signInRequest(QStringLiteral("captcha"), QString::fromUtf8("пелмора-demo")), "06"),
                      &answer),
                 200);
        const QJsonObject demand = QJsonDocument::fromJson(decodePayload(answer)).object();
        QCOMPARE(demand.value(QStringLiteral("errno")).toInt(-1), 27);

        UrlReq request(nullptr);
        QSignalSpy finished(&request, &UrlReq::signalFinished);
        request.get(QUrl(demand.value(QStringLiteral("captcha_img")).toString()), true, UrlReq::userAgent(), 20000,
                    false);
        QVERIFY(finished.wait(30000));
        QCOMPARE(request.status(), 200);
        // The picture comes without an envelope, so the body is read as it is; bytes that are no
        // image give a null QImage.
        const QImage picture = QImage::fromData(request.body);
        QVERIFY(!picture.isNull());

        QDialog window;
        PelmoraForm form;
        form.setupUi(&window);
        // Equal limits mean the label has one fixed size, which makes its maximum the size the
        // picture must have.
        QCOMPARE(form.label_capcha->minimumSize(), form.label_capcha->maximumSize());
        QCOMPARE(picture.size(), form.label_capcha->maximumSize());
    }

    void damagedEnvelopeIsRefused()
    {
        // One hex digit changed in the check: both sides must see the damage.
        QByteArray body = encodePayload(signInRequest(QStringLiteral("demo"), QStringLiteral("x")), "06");
        const int last = body.size() - 1;
        // The byte is sure to change and stays a hex digit: '0' becomes '1', and '7' or 'f'
        // becomes '0'.
        body[last] = body[last] == '0' ? '1' : '0';
        QByteArray answer;
        QCOMPARE(post(baseUrl + QStringLiteral("auth"), body, &answer), 400);
    }

    void statusRecord()
    {
        const QString uts = QString::number(QDateTime::currentMSecsSinceEpoch());
        // The error text holds a space, '+', '&' and '=', which have meanings of their own in
        // query text: badly escaped, "a+b & c=d" would come back altered or split into another
        // field.
        const QueryItems items{{QStringLiteral("sn"), QStringLiteral("0123456789abcdef0123456789abcdef")},
                               {QStringLiteral("action"), QStringLiteral("update")},
                               {QStringLiteral("error"), QStringLiteral("1")},
                               {QStringLiteral("error_text"), QString::fromUtf8("Файл .hash не скачан! a+b & c=d")},
                               {QStringLiteral("uts"), uts}};
        QByteArray answer;
        QCOMPARE(post(baseUrl + QStringLiteral("status"), encodePayload(encodeQueryText(items), "01"), &answer), 200);

        // Read as soon as the answer is there, so the service must have written the record before
        // it answers.
        QFile records(recordsPath());
        QVERIFY(records.open(QIODevice::ReadOnly));
        QJsonObject fields;
        // One JSON object to a line. The empty piece after the last newline gives an empty object,
        // whose uts matches nothing; `uts` picks this test's record from among others.
        for (const QByteArray &line : records.readAll().split('\n')) {
            const QJsonObject record = QJsonDocument::fromJson(line).object();
            if (record.value(QStringLiteral("fields")).toObject().value(QStringLiteral("uts")).toString() == uts)
                fields = record.value(QStringLiteral("fields")).toObject();
        }
        // Equal counts rule out additional fields, which the loop over `items` would not notice.
        QCOMPARE(fields.size(), items.size());
        for (const auto &item : items)
            QCOMPARE(fields.value(item.first).toString(), item.second);
    }
};

QTEST_MAIN(TestPelmoraService)
#include "tst_pelmoraservice.moc"
