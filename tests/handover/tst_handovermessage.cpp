/*
 * Checks the records that errors and messages leave in the settings store, together with the
 * broadcast that announces them. Before each case init() sets up a fresh environment, a listener
 * on the bus and a spy on that listener, and cleanup() takes them down again. The cases compare up
 * to three traces of one act: the stored records, the growth of a log line's count, and the
 * broadcasts that recordPostedCount() finds in the spy.
 */
#include "handover/Error.h"
#include "handover/HandOverMessage.h"
#include "platform/BroadcastMessage.h"
#include "support/HandOverRecords.h"
#include "support/LogFile.h"
#include "support/TestEnvironment.h"

#include <QDateTime>
#include <QDir>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

// Records are read back the way another program would (HandOverRecords): straight from
// the settings store, unscrambled without the launcher's code.
class TestHandOverMessage : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnvironment> environment;
    std::unique_ptr<BroadcastMessage> listener;
    std::unique_ptr<QSignalSpy> posted;

    int recordPostedCount()
    {
        QTest::qWait(200); // broadcasts arrive through the bus
        int count = 0;
        // Messages whose first argument is not 1025 are passed over, so other traffic that the
        // listener hears does not change the count.
        for (const QList<QVariant> &arguments : *posted)
            count += arguments.at(0).toUInt() == 1025 ? 1 : 0;
        return count;
    }

private slots:
    void init()
    {
        environment = std::make_unique<TestEnvironment>();
        listener = std::make_unique<BroadcastMessage>("OrvaneInternalProtocol");
        // Attached before listen(), so the spy misses nothing from the moment the listener is on
        // the bus.
        posted = std::make_unique<QSignalSpy>(listener.get(), &BroadcastMessage::received);
        QVERIFY2(listener->listen(), "the test needs a session bus");
    }

    void cleanup()
    {
        // The reverse of init(): the spy goes before the listener it watches, and the environment
        // goes last.
        posted.reset();
        listener.reset();
        environment.reset();
    }

    void recordKeyIsMd5OfNameAndSalt()
    {
        // The expected key is a literal, so a change of the salt or of the way the parts are
        // joined fails here even if the program's own writer and reader still agree.
        QCOMPARE(HandOverMessage::recordKey("1700000000000"), QByteArray("cff304afea485eb8fd5b5cebc69890d0"));
    }

    void errorReportIsAnUpdateRecord()
    {
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const int logged = LogFile::count("Exception 102 Не удалось записать файл");
        // Constructing the error is enough to log it and store the record; nothing is thrown in
        // this case.
        Error error(102, "Не удалось записать файл", true);
        const qint64 after = QDateTime::currentMSecsSinceEpoch();

        QCOMPARE(LogFile::count("Exception 102 Не удалось записать файл"), logged + 1);
        const QList<HandOverRecords::Record> records = HandOverRecords::read();
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0].name.size(), 13);
        // The name is the sending time in milliseconds, which has 13 digits today. The upper end
        // has one millisecond of slack.
        QVERIFY(records[0].name.toLongLong() >= before && records[0].name.toLongLong() <= after + 1);
        // The exact layout: indented, sorted keys, UTF-8, a number for "error", no code.
        QCOMPARE(QString::fromUtf8(records[0].json),
                 QStringLiteral("{\n"
                                "    \"module\": \"pelmora\",\n"
                                "    \"params\": {\n"
                                "        \"action\": \"update\",\n"
                                "        \"error\": 1,\n"
                                "        \"error_text\": \"Не удалось записать файл\"\n"
                                "    },\n"
                                "    \"userAgent\": \"Orvane/1.0.8 (c1305)\"\n"
                                "}\n"));
        QCOMPARE(recordPostedCount(), 1);
    }

    void errorsThatWriteNoRecord_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("report");
        QTest::newRow("report off") << "Не удалось открыть ключ реестра!" << false;
        QTest::newRow("empty message") << "" << true;
    }

    void errorsThatWriteNoRecord()
    {
        QFETCH(QString, message);
        QFETCH(bool, report);
        const int logged = LogFile::count("Exception " + message);
        // Made without a code, so the log line goes straight from "Exception " to the text, with
        // no number like the 102 above.
        Error error(message, report);
        QCOMPARE(LogFile::count("Exception " + message), logged + 1);
        QVERIFY(HandOverRecords::read().isEmpty());
        QCOMPARE(recordPostedCount(), 0);
    }

    void recordsOfOneMillisecondAreAllKept()
    {
        // Far more records than milliseconds pass: none may overwrite another.
        for (int i = 0; i < 40; ++i) {
            HandOverMessage message;
            message.params.insert("action", "generate_sn");
            // The loop's number travels inside the record, so the order of sending can be checked
            // after reading back.
            message.params.insert("MAC", QString::number(i));
            message.send();
        }
        const QList<HandOverRecords::Record> records = HandOverRecords::read();
        QCOMPARE(records.size(), 40);
        for (int i = 0; i < records.size(); ++i) {
            QCOMPARE(records[i].object.value("module").toString(), QStringLiteral("pelmora"));
            // Oldest first by name, in the order they were sent.
            QCOMPARE(records[i].params().value("MAC").toString(), QString::number(i));
            // Names of equal length sort as text just as they do as numbers, which is what keeps
            // the oldest record first.
            QCOMPARE(records[i].name.size(), 13);
        }
        QCOMPARE(recordPostedCount(), 40);
    }

    void unwritableStoreCostsOneLogLineAndNoBroadcast()
    {
        // The store's file replaced by a folder cannot be written, even by root.
        QVERIFY(QDir().mkpath(environment->configHome() + "/Vorlix/Orvane.conf"));
        // Both texts are counted because the failure may show on opening or only on writing; their
        // sum must grow by exactly one.
        const int open = LogFile::count(HandOverMessage::openFailedText);
        const int write = LogFile::count(HandOverMessage::writeFailedText);
        HandOverMessage message;
        message.params.insert("action", "update");
        message.send(); // must not throw
        QCOMPARE(LogFile::count(HandOverMessage::openFailedText) +
                     LogFile::count(HandOverMessage::writeFailedText),
                 open + write + 1);
        // A broadcast tells others that a record is there to be read, so a failed write must not
        // send one.
        QCOMPARE(recordPostedCount(), 0);
    }
};

// The waits and the bus need an event loop but no display, so a core application is enough.
QTEST_GUILESS_MAIN(TestHandOverMessage)
#include "tst_handovermessage.moc"
