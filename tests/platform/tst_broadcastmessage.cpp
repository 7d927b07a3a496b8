/*
 * Checks the broadcast channel end to end over a real D-Bus session bus, with posts from this
 * process, from a helper process and from dbus-send. A delivery case attaches a QSignalSpy to a
 * listening channel, posts, sends a closing message and, once the spy ends with it, compares the
 * whole list as text. The closing message makes lost, repeated and stray messages visible without
 * a fixed sleep. Unless a row fixes the channel name, it is built from the running function and
 * row, so cases sharing the bus stay apart. The last cases check the numeric id of a name, also
 * across processes.
 */
#include "platform/BroadcastMessage.h"

#include <QDBusConnection>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <initializer_list>
#include <limits>

// Runs on a private session bus of its own (see CMakeLists.txt), so the names used
// here meet nobody else's.

namespace {

const QString posterPath = QStringLiteral(BROADCAST_POSTER_PATH);
constexpr int waitMs = 20000;

// Closes a sequence of posts; no case posts this code otherwise.
constexpr quint32 closingCode = 4242;
constexpr qint64 closingValue = 77;

// Same "code:value" form as the poster's arguments, for example "1200:0", so a list of posts can
// be compared directly with what a spy recorded.
QString text(quint32 wParam, qint64 lParam)
{
    return QStringLiteral("%1:%2").arg(wParam).arg(lParam);
}

const QString closingText = text(closingCode, closingValue);

// A spy entry holds the arguments of one received() emission, code first and value second; arrival
// order is kept.
QStringList messagesOf(const QSignalSpy &spy)
{
    QStringList messages;
    for (const QList<QVariant> &arguments : spy)
        messages << text(arguments.at(0).toUInt(), arguments.at(1).toLongLong());
    return messages;
}

// Looks at the last entry only, so a message that arrives after the closing one makes this false
// again and the wait runs into its time limit.
bool lastIsClosing(const QSignalSpy &spy)
{
    return !spy.isEmpty() && text(spy.last().at(0).toUInt(), spy.last().at(1).toLongLong()) == closingText;
}

// Posts a closing message from this process and waits until every spy has it. The bus
// keeps one sender's messages in order, and a post returns only once the bus has routed
// it, so whatever was posted before (by anyone) has arrived by then, duplicates included.
bool closeAndWait(const QString &name, std::initializer_list<const QSignalSpy *> spies)
{
    // A refused post ends the wait at once instead of after the full 20 s.
    if (!BroadcastMessage::post(name, closingCode, closingValue))
        return false;
    // qWaitFor() runs the event loop between checks, which is what lets deliveries reach the
    // spies. Every spy passed in must watch a channel listening on this name, or the wait times
    // out.
    return QTest::qWaitFor(
        [&] {
            for (const QSignalSpy *spy : spies) {
                if (!lastIsClosing(*spy))
                    return false;
            }
            return true;
        },
        waitMs);
}

// Gives for example "Test_ownPostArrivesOnce_zeros". The data tag is null in a function without
// rows, and the name then ends with the function.
QString channelName()
{
    QString name = QStringLiteral("Test_") + QLatin1String(QTest::currentTestFunction());
    if (QTest::currentDataTag())
        name += QLatin1Char('_') + QLatin1String(QTest::currentDataTag());
    return name;
}

// The defaults describe a run that did not succeed. The exit code and output mean something only
// when finished is true.
struct PosterRun {
    bool finished = false;
    int exitCode = -1;
    QByteArray output;
};

// Blocks without running this process's event loop, so messages the poster sends show up in a spy
// only during a later wait.
PosterRun runPoster(const QStringList &arguments,
                    const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess poster;
    poster.setProcessEnvironment(environment);
    // Error output goes to the test's own log, which keeps the captured standard output down to
    // what the poster prints on purpose.
    poster.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    poster.start(posterPath, arguments);
    PosterRun run;
    // A poster that fails to start, crashes or takes longer than 60 s counts as not finished.
    run.finished = poster.waitForFinished(60000) && poster.exitStatus() == QProcess::NormalExit;
    if (!run.finished)
        poster.kill();
    run.exitCode = poster.exitCode();
    // Drops the newline after the printed id, so the output can be compared with the bare number.
    run.output = poster.readAllStandardOutput().trimmed();
    return run;
}

} // namespace

// Qt Test pairs a function with its rows by the "_data" suffix, so both must be renamed together.
// Cases share no members: each one creates its own channels and spies.
class BroadcastMessageTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void ownPostArrivesOnce_data();
    void ownPostArrivesOnce();
    void everyListenerGetsEachPostOnce();
    void remainingListenerStillGetsPostsOnce();
    void postFromAnotherProcessArrivesOnce_data();
    void postFromAnotherProcessArrivesOnce();
    void foreignSenderUsingTheWireFormat_data();
    void foreignSenderUsingTheWireFormat();
    void postWithoutListenerIsHarmless();
    void postWithoutSessionBusFails_data();
    void postWithoutSessionBusFails();
    void registeredIdIsStableAndInRange_data();
    void registeredIdIsStableAndInRange();
    void registeredIdDependsOnName();
};

// A failure here keeps the other cases from running, since Qt Test stops after a failed
// initTestCase().
void BroadcastMessageTest::initTestCase()
{
    QVERIFY2(QDBusConnection::sessionBus().isConnected(), "these cases need a D-Bus session bus");
    QVERIFY2(QFileInfo(posterPath).isExecutable(), qPrintable(posterPath));
}

void BroadcastMessageTest::ownPostArrivesOnce_data()
{
    QTest::addColumn<quint32>("wParam");
    QTest::addColumn<qint64>("lParam");

    QTest::newRow("activate launcher") << quint32(1200) << qint64(0);
    QTest::newRow("record posted") << quint32(1025) << qint64(0);
    QTest::newRow("zeros") << quint32(0) << qint64(0);
    // This row and the next use the ends of both types, 4294967295 for the code and both 64-bit
    // limits for the value, so any narrowing or lost sign on the way shows.
    QTest::newRow("largest") << std::numeric_limits<quint32>::max() << std::numeric_limits<qint64>::max();
    QTest::newRow("negative value") << quint32(1) << std::numeric_limits<qint64>::min();
}

void BroadcastMessageTest::ownPostArrivesOnce()
{
    QFETCH(quint32, wParam);
    QFETCH(qint64, lParam);
    const QString name = channelName();

    BroadcastMessage channel(name);
    // Attached before listen(), so no delivery can come before the spy.
    QSignalSpy spy(&channel, &BroadcastMessage::received);
    QVERIFY(channel.listen());

    QVERIFY(BroadcastMessage::post(name, wParam, lParam));
    QVERIFY(closeAndWait(name, {&spy}));
    // Comparing the full list catches a double delivery as an extra entry: "1200:0", "1200:0",
    // "4242:77" would fail.
    QCOMPARE(messagesOf(spy), QStringList({text(wParam, lParam), closingText}));
}

void BroadcastMessageTest::everyListenerGetsEachPostOnce()
{
    const QString name = channelName();
    const QString otherName = name + QStringLiteral("_other");

    BroadcastMessage first(name);
    BroadcastMessage second(name);
    BroadcastMessage other(otherName);
    QSignalSpy firstSpy(&first, &BroadcastMessage::received);
    QSignalSpy secondSpy(&second, &BroadcastMessage::received);
    QSignalSpy otherSpy(&other, &BroadcastMessage::received);
    QVERIFY(first.listen());
    QVERIFY(first.listen()); // listening twice must not double the deliveries
    QVERIFY(second.listen());
    QVERIFY(other.listen());

    QVERIFY(BroadcastMessage::post(name, 1200, 0));
    QVERIFY(BroadcastMessage::post(name, 1025, 0));
    // otherSpy is left out because its channel must not see this closing message; waiting for it
    // would time out.
    QVERIFY(closeAndWait(name, {&firstSpy, &secondSpy}));

    const QStringList expected = {text(1200, 0), text(1025, 0), closingText};
    QCOMPARE(messagesOf(firstSpy), expected);
    QCOMPARE(messagesOf(secondSpy), expected);

    // Another name is another channel.
    QVERIFY(closeAndWait(otherName, {&otherSpy}));
    // Had the first name's posts leaked into this channel, they would stand before its own closing
    // message.
    QCOMPARE(messagesOf(otherSpy), QStringList({closingText}));
}

void BroadcastMessageTest::remainingListenerStillGetsPostsOnce()
{
    const QString name = channelName();

    BroadcastMessage staying(name);
    QSignalSpy spy(&staying, &BroadcastMessage::received);
    QVERIFY(staying.listen());
    {
        // Same subscription on the same connection; dropping it must leave the other's.
        BroadcastMessage leaving(name);
        QVERIFY(leaving.listen());
    }

    // The leaving channel is already destroyed here. If its end had removed the shared
    // subscription, nothing would arrive and the wait below would time out.
    QVERIFY(BroadcastMessage::post(name, 1200, 0));
    QVERIFY(closeAndWait(name, {&spy}));
    QCOMPARE(messagesOf(spy), QStringList({text(1200, 0), closingText}));
}

void BroadcastMessageTest::postFromAnotherProcessArrivesOnce_data()
{
    QTest::addColumn<QStringList>("posts");

    QTest::newRow("activation") << QStringList({QStringLiteral("1200:0")});
    // Mixed codes and a repeated one show that order is kept; the value -5 shows that the sign
    // survives both the command line and the bus.
    QTest::newRow("several, in order")
        << QStringList({QStringLiteral("1025:0"), QStringLiteral("1200:0"), QStringLiteral("1025:-5")});
}

void BroadcastMessageTest::postFromAnotherProcessArrivesOnce()
{
    QFETCH(QStringList, posts);
    const QString name = channelName();

    BroadcastMessage channel(name);
    QSignalSpy spy(&channel, &BroadcastMessage::received);
    QVERIFY(channel.listen());

    // The poster quits right after its last post, as a second launcher does.
    const PosterRun run = runPoster(QStringList(name) + posts);
    QVERIFY(run.finished);
    // The poster exits with 1 if even one post was not handed over and with 2 on bad arguments.
    QCOMPARE(run.exitCode, 0);

    QVERIFY(closeAndWait(name, {&spy}));
    QCOMPARE(messagesOf(spy), posts + QStringList(closingText));
}

void BroadcastMessageTest::foreignSenderUsingTheWireFormat_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("expected");

    // These rows pin the format other programs rely on: the object path carries the channel name,
    // and the signal carries a uint32 followed by an int64.
    const QString prefix = QStringLiteral("/org/vorlix/BroadcastMessage/");
    const QStringList activation = {QStringLiteral("uint32:1200"), QStringLiteral("int64:0")};

    QTest::newRow("activation") << QStringLiteral("OrvaneInternalProtocol")
                                << prefix + QStringLiteral("OrvaneInternalProtocol") << activation
                                << QStringList({text(1200, 0)});
    // A D-Bus path element allows only letters, digits and underscores, so the dot, the hyphen and
    // the space each become an underscore in the path. The listener is still created with the
    // plain name.
    QTest::newRow("name with other characters")
        << QStringLiteral("Orvane.Internal-Protocol 2")
        << prefix + QStringLiteral("Orvane_Internal_Protocol_2")
        << QStringList({QStringLiteral("uint32:1025"), QStringLiteral("int64:-3")})
        << QStringList({text(1025, -3)});
    // From here on the argument types or their number do not match, and the listener must drop the
    // message: first a signed code, then a missing value, then a third argument.
    QTest::newRow("signed code") << QStringLiteral("Foreign_signed")
                                 << prefix + QStringLiteral("Foreign_signed")
                                 << QStringList({QStringLiteral("int32:1200"), QStringLiteral("int64:0")})
                                 << QStringList();
    QTest::newRow("value missing") << QStringLiteral("Foreign_short")
                                   << prefix + QStringLiteral("Foreign_short")
                                   << QStringList({QStringLiteral("uint32:1200")}) << QStringList();
    QTest::newRow("extra argument") << QStringLiteral("Foreign_long")
                                    << prefix + QStringLiteral("Foreign_long")
                                    << activation + QStringList(QStringLiteral("string:x")) << QStringList();
}

void BroadcastMessageTest::foreignSenderUsingTheWireFormat()
{
    QFETCH(QString, name);
    QFETCH(QString, path);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expected);

    const QString dbusSend = QStandardPaths::findExecutable(QStringLiteral("dbus-send"));
    if (dbusSend.isEmpty())
        QSKIP("dbus-send is not installed");

    BroadcastMessage channel(name);
    QSignalSpy spy(&channel, &BroadcastMessage::received);
    QVERIFY(channel.listen());

    // Without a destination dbus-send broadcasts the signal. execute() waits for the program to
    // end and returns its exit code, or a negative number if it could not start or crashed.
    auto send = [&](const QStringList &signalArguments) {
        const QStringList command =
            QStringList({QStringLiteral("--session"), QStringLiteral("--type=signal"), path,
                         QStringLiteral("org.vorlix.BroadcastMessage.Posted")}) +
            signalArguments;
        return QProcess::execute(dbusSend, command) == 0;
    };
    QVERIFY(send(arguments));
    // A second sender connects only after the first one has gone; the bus has read the
    // first one's message before it answers the second one's greeting.
    QVERIFY(
        send({QStringLiteral("uint32:%1").arg(closingCode), QStringLiteral("int64:%1").arg(closingValue)}));
    QVERIFY(QTest::qWaitFor([&] { return lastIsClosing(spy); }, waitMs));
    // For the mismatched rows only "4242:77" remains, which also shows that the listener still
    // works after dropping a message.
    QCOMPARE(messagesOf(spy), expected + QStringList(closingText));
}

void BroadcastMessageTest::postWithoutListenerIsHarmless()
{
    const QString name = channelName();
    const QString listenedName = name + QStringLiteral("_listened");

    // Listens on a different name and serves to prove that the connection still delivers after
    // posts nobody heard.
    BroadcastMessage bystander(listenedName);
    QSignalSpy spy(&bystander, &BroadcastMessage::received);
    QVERIFY(bystander.listen());

    QVERIFY(BroadcastMessage::post(name, 1200, 0));
    QVERIFY(BroadcastMessage::post(name, 1025, 0));

    QVERIFY(QDBusConnection::sessionBus().isConnected());
    QVERIFY(closeAndWait(listenedName, {&spy}));
    QCOMPARE(messagesOf(spy), QStringList({closingText}));
}

void BroadcastMessageTest::postWithoutSessionBusFails_data()
{
    QTest::addColumn<bool>("withAddress");

    QTest::newRow("no bus address") << false;
    QTest::newRow("address where no bus listens") << true;
}

void BroadcastMessageTest::postWithoutSessionBusFails()
{
    QFETCH(bool, withAddress);
    const QString name = channelName();

    // Listens on the test's own bus. If the poster reached that bus after all, its "1200:0" would
    // appear in this spy.
    BroadcastMessage channel(name);
    QSignalSpy spy(&channel, &BroadcastMessage::received);
    QVERIFY(channel.listen());

    // Nothing for libdbus to fall back on: no per-user bus socket, no display to
    // start a bus for.
    QTemporaryDir emptyRuntimeDir;
    QVERIFY(emptyRuntimeDir.isValid());
    // A copy that only the child process receives; this process keeps its bus address and its
    // connection.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), emptyRuntimeDir.path());
    // Points at a socket in the fresh, empty folder, so connecting fails. Without this the
    // variable is absent altogether.
    if (withAddress)
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           QStringLiteral("unix:path=") + emptyRuntimeDir.filePath(QStringLiteral("bus")));

    const PosterRun run = runPoster({name, QStringLiteral("1200:0")}, environment);
    QVERIFY2(run.finished, "posting without a bus must come back");
    // 1 means post() returned false; 2 would mean the poster had rejected its arguments.
    QCOMPARE(run.exitCode, 1);

    QVERIFY(closeAndWait(name, {&spy}));
    QCOMPARE(messagesOf(spy), QStringList({closingText}));
}

void BroadcastMessageTest::registeredIdIsStableAndInRange_data()
{
    QTest::addColumn<QString>("name");

    QTest::newRow("protocol") << QStringLiteral("OrvaneInternalProtocol");
    // Reaches the poster as one empty argument, not as a missing one, so it prints an id instead
    // of ending with 2.
    QTest::newRow("empty") << QString();
    QTest::newRow("cyrillic") << QStringLiteral("Пелмора");
    QTest::newRow("one letter") << QStringLiteral("a");
}

void BroadcastMessageTest::registeredIdIsStableAndInRange()
{
    QFETCH(QString, name);

    const quint32 id = BroadcastMessage::registeredId(name);
    // Both ends belong to the range, which leaves 16384 possible ids. A failure prints the id in
    // hexadecimal.
    QVERIFY2(id >= 0xC000 && id <= 0xFFFF, qPrintable(QString::number(id, 16)));
    QCOMPARE(BroadcastMessage::registeredId(name), id);

    // Another process gets the same id for the name.
    const PosterRun run = runPoster({name});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    // Given only a name, the poster prints the id in decimal and posts nothing.
    QCOMPARE(run.output, QByteArray::number(id));
}

void BroadcastMessageTest::registeredIdDependsOnName()
{
    const QStringList names = {QStringLiteral("OrvaneInternalProtocol"),
                               QStringLiteral("OrvaneInternalProtocol2"), QStringLiteral("PelmoraActivation"),
                               QStringLiteral("a")};
    QSet<quint32> ids;
    for (const QString &name : names)
        ids.insert(BroadcastMessage::registeredId(name));
    // The set merges equal ids, so its size falls below 4 if two names share one. With 16384
    // possible ids that can happen for other names, so a name added here may collide without the
    // function being at fault.
    QCOMPARE(ids.size(), names.size());
}

// Creates a QCoreApplication, which supplies the event loop the deliveries need, and requires no
// display.
QTEST_GUILESS_MAIN(BroadcastMessageTest)
#include "tst_broadcastmessage.moc"
