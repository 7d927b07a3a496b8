/*
 * Fills a shared memory segment from a real second process and checks what the launcher's readers
 * take from it or refuse. SegmentWriter builds the bytes, FakeOrvane has a helper put them into
 * the segment, and the functions after it inspect or alter the System V objects without going
 * through the reader. The cases share one fixed key, so the temporary folder is switched before
 * the key is first used and leftovers are removed after each case. Where a refusal is expected,
 * several cases also look at the segment directly, so that an empty result cannot just mean an
 * empty place.
 */
#include "handover/CredentialsReader.h"
#include "handover/SharedCredentials.h"
#include "platform/SharedSegment.h"
#include "support/OtherUser.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QSharedMemory>
#include <QSystemSemaphore>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>
#include <QtTest>

#include <chrono>
#include <future>
#include <memory>
#include <new>

#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString fakeOrvanePath = QStringLiteral(FAKE_ORVANE_PATH);
const QString segmentKey = QStringLiteral("OrvaneSharedMemory");
// Upper limit in milliseconds for a single wait on a helper process: one that never answers fails
// its case after 30 seconds instead of blocking the run.
constexpr int waitMs = 30000;

// Gives 32 lowercase hex digits whatever the length of the text, the form in which these cases
// pass passwords.
QString md5Hex(const char *text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex());
}

// Bytes in the segment's format (Qt 4.8 data stream), including malformed ones.
class SegmentWriter {
public:
    SegmentWriter() : stream(&bytes, QIODevice::WriteOnly) { stream.setVersion(QDataStream::Qt_4_8); }

    // Four bytes, high byte first, so count(2) gives 00 00 00 02. The stream writes numbers of
    // entries and lengths of texts alike this way, so one method can forge both.
    SegmentWriter &count(quint32 n) { return raw(n); }
    SegmentWriter &text(const QString &s)
    {
        // A text is its length in bytes and then two bytes for each UTF-16 unit: "login" gives the
        // number 10 and ten bytes.
        stream << s;
        return *this;
    }
    // The header of a variant: type id and null flag.
    SegmentWriter &variantOf(quint32 type)
    {
        // Five bytes: four for the type id and one for the flag, where 0 says that the value is
        // not null. The value itself has to be added by the next call.
        stream << type << qint8(0);
        return *this;
    }
    // The argument's type decides what is written: quint32(0) gives four zero bytes, while a map
    // is written whole by Qt's own operator.
    template <typename T> SegmentWriter &raw(const T &value)
    {
        stream << value;
        return *this;
    }
    QByteArray result() const { return bytes; }

private:
    // Declared before the stream that writes into it, because members are constructed in this
    // order and destroyed in the reverse one.
    QByteArray bytes;
    QDataStream stream;
};

QByteArray streamed(const QVariantMap &map)
{
    // Well-formed bytes, made with the same Qt operator and stream version that the helper uses,
    // for cases that need no segment.
    return SegmentWriter().raw(map).result();
}

// Caps this process's address space a little above what it uses while it lives: an
// attempt to allocate hundreds of megabytes then fails at once with std::bad_alloc
// instead of quietly reserving address space that is never touched.
class AddressSpaceCap {
public:
    AddressSpaceCap()
    {
        active = ::getrlimit(RLIMIT_AS, &saved) == 0;
        if (!active)
            return;
        // Only the soft limit is changed. The hard one stays as it was, so the destructor can
        // raise the soft limit again without privileges.
        rlimit capped = saved;
        const rlim_t wanted = currentSize() + headroom;
        // A limit that is already lower than the wanted one is kept. For example, a process using
        // 300 MiB without a limit gets 556 MiB.
        if (saved.rlim_cur == RLIM_INFINITY || wanted < saved.rlim_cur)
            capped.rlim_cur = wanted;
        active = ::setrlimit(RLIMIT_AS, &capped) == 0;
    }
    ~AddressSpaceCap()
    {
        if (active)
            ::setrlimit(RLIMIT_AS, &saved);
    }
    // A copy would put the old limit back when it is destroyed, while the first object still
    // counts on the cap.
    AddressSpaceCap(const AddressSpaceCap &) = delete;
    AddressSpaceCap &operator=(const AddressSpaceCap &) = delete;

    // Has to be checked before relying on the cap: if a limit could not be read or set, a huge
    // allocation might quietly succeed and the case would prove nothing.
    bool isActive() const { return active; }

private:
    // Leaves room for ordinary work, while a request for the 0x7ffffff0 bytes that one row claims,
    // nearly 2 GiB, does not fit.
    static constexpr rlim_t headroom = 256 * 1024 * 1024;

    static rlim_t currentSize()
    {
        QFile statm(QStringLiteral("/proc/self/statm"));
        if (!statm.open(QIODevice::ReadOnly))
            return 0;
        // The first field of statm is the total size of the address space in pages, the quantity
        // that RLIMIT_AS limits; resident memory would be the wrong measure.
        const rlim_t pages = statm.readLine().split(' ').value(0).toULongLong();
        return pages * rlim_t(::sysconf(_SC_PAGESIZE));
    }

    rlimit saved{};
    bool active = false;
};

// The client environment, attached to the segment it filled for as long as it runs.
class FakeOrvane {
public:
    ~FakeOrvane()
    {
        // A failed check returns from the case at once, so the helper may still be running here.
        // It must be gone before cleanup(), because a segment with a living attachment cannot be
        // removed by detaching from it.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(waitMs);
        }
    }

    // The same program run by another local user: its segment is that user's.
    void runAsOtherUser() { otherUser = true; }

    bool startWithCredentials(const QString &login, const QString &password)
    {
        // Hex keeps the arguments plain ASCII: "player" becomes 706c61796572. An empty text
        // becomes an empty argument, which still counts, so the helper sees the number of
        // arguments it asks for.
        return start({QStringLiteral("credentials"), QString::fromLatin1(login.toUtf8().toHex()),
                      QString::fromLatin1(password.toUtf8().toHex())});
    }

    bool startWithContents(const QByteArray &contents)
    {
        // Kept as a member because the file vanishes with its object, and the helper opens it by
        // name only after it has started.
        contentsFile = std::make_unique<QTemporaryFile>();
        // Without the flush the bytes could still sit in this process's buffer while the helper
        // reads a shorter file.
        if (!contentsFile->open() || contentsFile->write(contents) != contents.size() ||
            !contentsFile->flush())
            return false;
        return start({QStringLiteral("raw"), contentsFile->fileName()});
    }

    // Closing its input ends it normally, detaching it from the segment.
    bool quit()
    {
        // The helper's read loop ends at the end of input, and leaving main() destroys its segment
        // object. That detaches it and, if it was the last one attached, removes the segment.
        process.closeWriteChannel();
        return process.waitForFinished(waitMs) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }

    // SIGKILL: it leaves without detaching.
    bool kill()
    {
        process.kill();
        // Asking for a crash exit makes sure that the signal ended the helper, not an earlier exit
        // of its own that would have removed the segment.
        return process.waitForFinished(waitMs) && process.exitStatus() == QProcess::CrashExit;
    }

private:
    bool start(const QStringList &arguments)
    {
        // The helper's complaints go to the test's own error output and cannot mix with the
        // "ready" line that is read below.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (otherUser)
            OtherUser::start(process, fakeOrvanePath, arguments);
        else
            process.start(fakeOrvanePath, arguments);
        // Output may arrive in pieces, so this waits for a whole line. The helper prints it after
        // filling and unlocking the segment, so a true result means that a reader can start at
        // once.
        while (!process.canReadLine()) {
            if (!process.waitForReadyRead(waitMs))
                return false;
        }
        return process.readLine().trimmed() == "ready";
    }

    QProcess process;
    std::unique_ptr<QTemporaryFile> contentsFile;
    // Looked at when the process starts, so runAsOtherUser() has to be called before either of the
    // start methods.
    bool otherUser = false;
};

// A lock that a neighbour made first, kept while the object lives.
class SquattedLock {
public:
    ~SquattedLock()
    {
        // Ending the helper through its input lets it remove the semaphore it created. Killing it
        // is the last resort, since the semaphore would then stay behind.
        process.closeWriteChannel();
        if (!process.waitForFinished(waitMs))
            process.kill();
    }

    // The value is the semaphore's initial count: 1 is a lock that is free to take, 0 one that
    // looks held from the beginning.
    bool start(int value)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        OtherUser::start(process, QStringLiteral(IPC_SQUATTER_PATH), {QString::number(value)});
        while (!process.canReadLine()) {
            if (!process.waitForReadyRead(waitMs))
                return false;
        }
        return process.readLine().trimmed() == "ready";
    }

private:
    QProcess process;
};

// Qt's System V ids behind the segment and its lock, as the client environment's Qt
// makes them: ftok() of files in the temporary folder named after the key.
int segmentId()
{
    // The temporary QSharedMemory only works out the file name and attaches to nothing. ftok()
    // needs that file to exist, and gives -1 if it does not.
    const key_t key = ::ftok(QFile::encodeName(QSharedMemory(segmentKey).nativeKey()).constData(), 'Q');
    // Size 0 and no flags look up an existing segment and never create one; the result is -1 if
    // there is none.
    return key == key_t(-1) ? -1 : ::shmget(key, 0, 0);
}

int lockId()
{
    QString file = QSharedMemory(segmentKey).nativeKey();
    // Both files carry the same ending after their prefix, so the lock's path follows from the
    // segment's by exchanging the prefix.
    file.replace(QStringLiteral("/qipc_sharedmemory_"), QStringLiteral("/qipc_systemsem_"));
    const key_t key = ::ftok(QFile::encodeName(file).constData(), 'Q');
    return key == key_t(-1) ? -1 : ::semget(key, 1, 0);
}

bool openSegmentToOthers()
{
    // IPC_SET takes owner and group from this structure as well as the mode, so it is filled by
    // IPC_STAT first and only the mode is then changed.
    shmid_ds status{};
    const int id = segmentId();
    if (id == -1 || ::shmctl(id, IPC_STAT, &status) != 0)
        return false;
    // Others may read but not write, so the case built on this shows that reading alone is enough
    // for a refusal.
    status.shm_perm.mode = 0644;
    return ::shmctl(id, IPC_SET, &status) == 0;
}

bool openLockToOthers()
{
    // semctl() takes its fourth argument as a union that the caller has to define.
    union {
        int value;
        semid_ds *status;
    } argument{};
    semid_ds status{};
    argument.status = &status;
    const int id = lockId();
    if (id == -1 || ::semctl(id, 0, IPC_STAT, argument) != 0)
        return false;
    // Changing a semaphore needs the write bit, so with this mode any user can take the lock and
    // keep it.
    status.sem_perm.mode = 0666;
    return ::semctl(id, 0, IPC_SET, argument) == 0;
}

// What the segment holds, read without any of the launcher's checks (the superuser
// may attach to anybody's segment).
SharedCredentials plainlyThere()
{
    QSharedMemory segment(segmentKey);
    if (!segment.attach(QSharedMemory::ReadOnly))
        return {};
    // The constructor copies the bytes, which is needed because the address is no longer valid
    // after detach().
    const QByteArray bytes(static_cast<const char *>(segment.constData()), segment.size());
    segment.detach(); // the writer is still attached: nothing is removed
    return SharedCredentials::fromBytes(bytes);
}

// A question with a side effect: if nobody else is attached, as after a killed writer, the answer
// is true and the segment is gone, so a second call answers false. The removal of leftovers relies
// on this.
bool segmentExists()
{
    QSharedMemory probe(segmentKey);
    if (!probe.attach(QSharedMemory::ReadOnly))
        return false;
    probe.detach(); // being the only attachment, this removes it
    return true;
}

} // namespace

class SharedCredentialsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void readsWhatTheClientEnvironmentLeft_data();
    void readsWhatTheClientEnvironmentLeft();
    void noSegmentGivesNothing();
    void writerThatQuitLeavesNothing();
    void writerThatWasKilledLeavesNothingToRead();
    void garbledSegmentGivesNothing_data();
    void garbledSegmentGivesNothing();
    void otherEntriesDoNotDisturb_data();
    void otherEntriesDoNotDisturb();
    void neighboursObjectsAreRefused_data();
    void neighboursObjectsAreRefused();
    void stuckLockIsGivenUpSoon();
    void readerLeavesTheEventLoopFree();

private:
    void removeLeftovers();

    std::unique_ptr<QTemporaryDir> tempDir;
    QByteArray savedTempDir;
};

void SharedCredentialsTest::initTestCase()
{
    // The spies store the argument of CredentialsReader::finished as a variant, so the type has to
    // be known to the meta-type system.
    qRegisterMetaType<SharedCredentials>();
    QVERIFY2(QFileInfo(fakeOrvanePath).isExecutable(), qPrintable(fakeOrvanePath));
    // Qt names System V objects after files in the temporary folder: a folder of our own
    // keeps this segment apart from any other test's or a real client environment's.
    tempDir = std::make_unique<QTemporaryDir>();
    QVERIFY(tempDir->isValid());
    // Shared like /tmp, so that a neighbour can make the key files too.
    QCOMPARE(::chmod(QFile::encodeName(tempDir->path()).constData(), 01777), 0);
    savedTempDir = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(tempDir->path()));
    // Confirms that Qt follows the changed variable. Otherwise the keys would still lead to the
    // common temporary folder and to objects that are not this test's.
    QCOMPARE(QDir::tempPath(), QDir(tempDir->path()).canonicalPath());
    QVERIFY(!segmentExists());
}

void SharedCredentialsTest::cleanup()
{
    removeLeftovers();
    // Runs after the removal, so it fails only if something is still attached to the segment, such
    // as a helper that outlived its case.
    QVERIFY2(!segmentExists(), "a case left a segment behind");
}

void SharedCredentialsTest::cleanupTestCase()
{
    // Has to come before TMPDIR is put back, because the key leads to this test's objects only
    // while the variable names its folder.
    removeLeftovers();
    // A null array means that the variable was not set at all, which differs from one set to an
    // empty text; each state is restored as it was.
    if (savedTempDir.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", savedTempDir);
}

void SharedCredentialsTest::removeLeftovers()
{
    // A writer that was killed leaves its segment and its lock semaphore. Attaching and
    // detaching as the only user removes the segment; a semaphore opened in create
    // mode is removed with its object.
    segmentExists();
    QSystemSemaphore lock(segmentKey, 1, QSystemSemaphore::Create);
}

void SharedCredentialsTest::readsWhatTheClientEnvironmentLeft_data()
{
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("complete");

    QTest::newRow("latin login") << QStringLiteral("player.one@example.com") << md5Hex("secret") << true;
    QTest::newRow("cyrillic login") << QStringLiteral("Игрок Пелмора") << md5Hex("пароль") << true;
    // One half is not enough to be complete, but the half that is there must still come back
    // unchanged.
    QTest::newRow("empty password") << QStringLiteral("player") << QString() << false;
    QTest::newRow("empty login") << QString() << md5Hex("secret") << false;
}

void SharedCredentialsTest::readsWhatTheClientEnvironmentLeft()
{
    QFETCH(QString, login);
    QFETCH(QString, password);
    QFETCH(bool, complete);

    FakeOrvane orvane;
    QVERIFY(orvane.startWithCredentials(login, password));

    const SharedCredentials credentials = SharedCredentials::read();
    QCOMPARE(credentials.login, login);
    QCOMPARE(credentials.password, password);
    QCOMPARE(credentials.isComplete(), complete);

    QVERIFY(orvane.quit());
}

void SharedCredentialsTest::noSegmentGivesNothing()
{
    // The segment reader answers with an empty optional, which keeps "no segment" apart from a
    // segment without useful contents.
    QVERIFY(!SharedSegment::read(segmentKey));
    const SharedCredentials credentials = SharedCredentials::read();
    QVERIFY(credentials.login.isEmpty());
    QVERIFY(credentials.password.isEmpty());
    QVERIFY(!credentials.isComplete());
}

void SharedCredentialsTest::writerThatQuitLeavesNothing()
{
    FakeOrvane orvane;
    QVERIFY(orvane.startWithCredentials(QStringLiteral("player"), md5Hex("secret")));
    // Read once while the writer lives, so the emptiness after it quits can only come from its
    // leaving.
    QVERIFY(SharedCredentials::read().isComplete());

    QVERIFY(orvane.quit());
    QVERIFY(!SharedSegment::read(segmentKey));
    QVERIFY(!SharedCredentials::read().isComplete());
    QVERIFY(!segmentExists());
}

void SharedCredentialsTest::writerThatWasKilledLeavesNothingToRead()
{
    const QString login = QStringLiteral("player");
    const QString password = md5Hex("secret");
    FakeOrvane orvane;
    QVERIFY(orvane.startWithCredentials(login, password));
    QVERIFY(SharedCredentials::read().isComplete());

    // The system drops the attachment of a killed process but keeps the segment, so the bytes
    // outlive their writer.
    QVERIFY(orvane.kill());
    QVERIFY(!SharedSegment::read(segmentKey));
    const SharedCredentials credentials = SharedCredentials::read();
    QVERIFY(credentials.login.isEmpty());
    QVERIFY(credentials.password.isEmpty());

    // The stale segment, credentials and all, is still there: reading neither used nor
    // removed it.
    QSharedMemory stale(segmentKey);
    QVERIFY(stale.attach(QSharedMemory::ReadOnly));
    const SharedCredentials left =
        SharedCredentials::fromBytes(QByteArray(static_cast<const char *>(stale.constData()), stale.size()));
    QCOMPARE(left.login, login);
    QCOMPARE(left.password, password);
}

void SharedCredentialsTest::garbledSegmentGivesNothing_data()
{
    QTest::addColumn<QByteArray>("contents");

    const QString loginKey = QStringLiteral("login");
    // The largest signed 32-bit number: it is still positive when taken as an int, so a test for
    // negative counts does not catch it.
    const quint32 hugeCount = 0x7fffffff;

    QByteArray noise;
    // A fixed start gives the same noise in every run, so a failure can be repeated.
    quint32 state = 20240607;
    for (int i = 0; i < 512; ++i) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after a few steps.
        noise.append(char(state >> 24));
    }
    QTest::newRow("noise") << noise;
    // The length is given because the text begins with zero bytes, at which a plain C string would
    // end. Three bytes are one short of the entry count.
    QTest::newRow("shorter than a count") << QByteArray("\x00\x00\x01", 3);
    QTest::newRow("count without entries") << SegmentWriter().count(2).result();
    QTest::newRow("key without value") << SegmentWriter().count(1).text(loginKey).result();
    QTest::newRow("value cut short") << SegmentWriter()
                                            .count(1)
                                            .text(loginKey)
                                            .variantOf(QMetaType::QString)
                                            .result()
                                            .append("\x00\x00", 2);
    QTest::newRow("huge entry count") << SegmentWriter().count(0xffffffff).text(loginKey).result();
    // One less than 0xffffffff, which the stream uses for a null text, so this one reads as a real
    // length of almost 4 GiB, and an even one.
    QTest::newRow("huge key length") << SegmentWriter().count(1).count(0xfffffffe).result();
    // Three bytes cannot hold whole two-byte units. Four bytes follow, so it is the odd length
    // that is wrong and not a lack of data.
    QTest::newRow("odd key length") << SegmentWriter().count(1).count(3).raw(quint32(0)).result();
    QTest::newRow("huge text length")
        << SegmentWriter().count(1).text(loginKey).variantOf(QMetaType::QString).count(0x7ffffffe).result();
    QTest::newRow("huge byte array length") << SegmentWriter()
                                                   .count(1)
                                                   .text(loginKey)
                                                   .variantOf(QMetaType::QByteArray)
                                                   .count(0x7ffffff0)
                                                   .result();
    QTest::newRow("huge list count") << SegmentWriter()
                                            .count(1)
                                            .text(loginKey)
                                            .variantOf(QMetaType::QVariantList)
                                            .count(hugeCount)
                                            .result();
    QTest::newRow("huge string list count") << SegmentWriter()
                                                   .count(1)
                                                   .text(loginKey)
                                                   .variantOf(QMetaType::QStringList)
                                                   .count(hugeCount)
                                                   .result();
    // The outer list truthfully has one element and the false count sits one level down, where a
    // check of the outermost value alone would not see it.
    QTest::newRow("huge count in a nested list") << SegmentWriter()
                                                        .count(1)
                                                        .text(loginKey)
                                                        .variantOf(QMetaType::QVariantList)
                                                        .count(1)
                                                        .variantOf(QMetaType::QVariantList)
                                                        .count(hugeCount)
                                                        .result();
    QTest::newRow("huge count in a nested map") << SegmentWriter()
                                                       .count(1)
                                                       .text(loginKey)
                                                       .variantOf(QMetaType::QVariantMap)
                                                       .count(hugeCount)
                                                       .result();
    // 127 was the stream's "user type": the type is then named by text, which can name a list.
    QTest::newRow("list named by text") << SegmentWriter()
                                               .count(1)
                                               .text(loginKey)
                                               .variantOf(127)
                                               .raw(QByteArray("QVariantList"))
                                               .count(hugeCount)
                                               .result();
    // The length of a value depends on its type, so behind an unknown id a reader cannot tell
    // where the next entry begins.
    QTest::newRow("unknown type") << SegmentWriter().count(1).text(loginKey).variantOf(4000).result();

    SegmentWriter deep;
    deep.count(1).text(loginKey);
    // Each level adds nine bytes, five of variant header and four of count, so the whole stays
    // under 1 MB. A reader that calls itself for each level would need a hundred thousand stack
    // frames.
    for (int level = 0; level < 100000; ++level)
        deep.variantOf(QMetaType::QVariantList).count(1);
    // The innermost value is sound and every count is true, so the depth is the only thing out of
    // the ordinary.
    deep.variantOf(QMetaType::QString).text(QStringLiteral("player"));
    QTest::newRow("lists nested a hundred thousand deep") << deep.result();
}

void SharedCredentialsTest::garbledSegmentGivesNothing()
{
    QFETCH(QByteArray, contents);

    FakeOrvane orvane;
    QVERIFY(orvane.startWithContents(contents));

    SharedCredentials credentials;
    bool askedForTooMuch = false;
    {
        // Set up after the helper has started, because a child process inherits the limit. The
        // block lifts it again before the checks below, even if the next line fails.
        AddressSpaceCap cap;
        QVERIFY(cap.isActive());
        try {
            credentials = SharedCredentials::read();
        } catch (const std::bad_alloc &) {
            // Only noted here and judged after the block, when the report of a failure has memory
            // to work with again.
            askedForTooMuch = true;
        }
    }
    QVERIFY2(!askedForTooMuch, "reading the segment tried to allocate hundreds of megabytes");
    QVERIFY(credentials.login.isEmpty());
    QVERIFY(credentials.password.isEmpty());
    QVERIFY(!credentials.isComplete());

    // The garbage was really there to be read: the segment itself was fine.
    const std::optional<QByteArray> bytes = SharedSegment::read(segmentKey);
    QVERIFY(bytes);
    QCOMPARE(*bytes, contents);

    QVERIFY(orvane.quit());
}

void SharedCredentialsTest::otherEntriesDoNotDisturb_data()
{
    QTest::addColumn<QVariantMap>("map");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");

    const QString login = QStringLiteral("player");
    const QString password = md5Hex("secret");

    // The map keeps its keys sorted: four entries lie before "login", one lies between it and
    // "password", and two come after. In whichever direction they are written, a reader has to get
    // past values it does not want to reach both.
    QVariantMap everyKind;
    everyKind.insert(QStringLiteral("login"), login);
    everyKind.insert(QStringLiteral("password"), password);
    everyKind.insert(QStringLiteral("lang"), QStringLiteral("ru"));
    everyKind.insert(QStringLiteral("servers"), QStringList({QStringLiteral("a"), QStringLiteral("b")}));
    everyKind.insert(QStringLiteral("limits"),
                     QVariantList({1, QStringLiteral("x"), QVariantMap({{QStringLiteral("k"), 2.5}})}));
    everyKind.insert(QStringLiteral("flags"), QVariantHash({{QStringLiteral("on"), true}}));
    everyKind.insert(QStringLiteral("when"), QDateTime(QDate(2024, 6, 7), QTime(12, 0), Qt::UTC));
    everyKind.insert(QStringLiteral("blob"), QByteArray("\x01\x02", 2));
    everyKind.insert(QStringLiteral("nothing"), QVariant());
    QTest::newRow("entries of other kinds around them") << everyKind << login << password;

    QTest::newRow("login only") << QVariantMap({{QStringLiteral("login"), login}}) << login << QString();
    QTest::newRow("empty map") << QVariantMap() << QString() << QString();
}

void SharedCredentialsTest::otherEntriesDoNotDisturb()
{
    QFETCH(QVariantMap, map);
    QFETCH(QString, login);
    QFETCH(QString, password);

    // Goes straight to the parser without a segment or a helper, so only the reading of the map is
    // tested.
    const SharedCredentials credentials = SharedCredentials::fromBytes(streamed(map));
    QCOMPARE(credentials.login, login);
    QCOMPARE(credentials.password, password);
}

void SharedCredentialsTest::neighboursObjectsAreRefused_data()
{
    QTest::addColumn<QString>("planted");
    QTest::newRow("segment and lock of another user") << "other user's segment";
    QTest::newRow("lock of another user") << "other user's lock";
    QTest::newRow("own segment readable by others") << "segment open";
    QTest::newRow("own lock usable by others") << "lock open";
}

// Credentials in a segment that anybody else could have written, or read under a lock
// that anybody else could hold, are nobody's to sign in with.
void SharedCredentialsTest::neighboursObjectsAreRefused()
{
    QFETCH(QString, planted);
    if (planted.startsWith(QLatin1String("other"))) {
        // Only the rows with a second user depend on being able to run a program as one. The two
        // "open" rows change this user's own objects and run in any case.
        const QString why = OtherUser::unavailable();
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
    }

    SquattedLock squatted;
    // The lock has to exist before the writer starts, so that the writer finds it and uses it
    // instead of making its own. The value 1 leaves it free, or the writer itself would wait for
    // ever.
    if (planted == QLatin1String("other user's lock"))
        QVERIFY(squatted.start(1));
    FakeOrvane orvane;
    if (planted == QLatin1String("other user's segment"))
        orvane.runAsOtherUser();
    QVERIFY(orvane.startWithCredentials(QStringLiteral("neighbour"), md5Hex("theirs")));
    // The mode can be changed only now, since the objects do not exist until the helper reports
    // that it is ready.
    if (planted == QLatin1String("segment open"))
        QVERIFY(openSegmentToOthers());
    if (planted == QLatin1String("lock open"))
        QVERIFY(openLockToOthers());

    QCOMPARE(plainlyThere().login, QStringLiteral("neighbour")); // there to be taken...
    QVERIFY(!SharedSegment::read(segmentKey));                    // ...and not taken
    const SharedCredentials credentials = SharedCredentials::read();
    QVERIFY(credentials.login.isEmpty());
    QVERIFY(credentials.password.isEmpty());
    QVERIFY(orvane.quit());
}

void SharedCredentialsTest::stuckLockIsGivenUpSoon()
{
    FakeOrvane orvane;
    QVERIFY(orvane.startWithCredentials(QStringLiteral("player"), md5Hex("secret")));
    // Opened, not created: the semaphore keeps its present count, and this object does not remove
    // it at the end.
    QSystemSemaphore lock(segmentKey);
    QVERIFY(lock.acquire()); // held from now on, as by a writer that hangs

    QElapsedTimer clock;
    clock.start();
    // Read on another thread, because a reader without a time limit would block this one and
    // nobody would be left to release the lock.
    auto reading = std::async(std::launch::async, [] { return SharedSegment::read(segmentKey); });
    const bool returned = reading.wait_for(std::chrono::milliseconds(5 * SharedSegment::lockTimeoutMs)) ==
                          std::future_status::ready;
    // Taken before the lock is released, so it measures only the time the reader waited by itself.
    const qint64 waited = clock.elapsed();
    lock.release(); // lets a reader that waits for ever go, so the test can end
    // Comes after the release on purpose: get() waits for the thread, and so does the future's
    // destructor, so a failing check before the release could hang the test.
    const std::optional<QByteArray> bytes = reading.get();
    QVERIFY2(returned, "the reader waited on the stuck lock without end");
    QVERIFY(!bytes);
    // It did wait for a writer that is merely slow.
    QVERIFY2(waited >= SharedSegment::lockTimeoutMs * 9 / 10, qPrintable(QString::number(waited)));

    // With the lock free again the same segment reads.
    QCOMPARE(SharedCredentials::read().login, QStringLiteral("player"));
    QVERIFY(orvane.quit());
}

void SharedCredentialsTest::readerLeavesTheEventLoopFree()
{
    FakeOrvane orvane;
    QVERIFY(orvane.startWithCredentials(QStringLiteral("player"), md5Hex("secret")));
    QSystemSemaphore lock(segmentKey);
    QVERIFY(lock.acquire());

    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    // With a tick every 50 ms, a lock time-out of 2000 ms would have room for 40 ticks, and the
    // check below would ask for at least 20. Half is enough to tell a running loop from a blocked
    // one on a busy machine.
    ticker.start(50);
    CredentialsReader reader;
    QSignalSpy finished(&reader, &CredentialsReader::finished);
    reader.start();
    // wait() runs the event loop of this thread, which both delivers the signal and lets the
    // ticker fire.
    const bool arrived = finished.wait(5 * SharedSegment::lockTimeoutMs);
    // Released before the check, so a failure does not leave the reader waiting on a lock that
    // nobody gives back.
    lock.release();
    QVERIFY(arrived);
    // The loop kept turning all the while the lock was waited for.
    QVERIFY2(ticks >= SharedSegment::lockTimeoutMs / 50 / 2, qPrintable(QString::number(ticks)));
    // Giving up on the lock is reported by the same signal, with incomplete credentials, so a
    // receiver has to test isComplete().
    const auto credentials = finished.first().first().value<SharedCredentials>();
    QVERIFY(!credentials.isComplete());

    // And without a stuck lock it brings the credentials.
    CredentialsReader again;
    QSignalSpy second(&again, &CredentialsReader::finished);
    again.start();
    QVERIFY(second.wait(5 * SharedSegment::lockTimeoutMs));
    QCOMPARE(second.first().first().value<SharedCredentials>().login, QStringLiteral("player"));
    QVERIFY(orvane.quit());
}

// Processes, timers and signals between threads need a core application, but nothing here needs a
// display.
QTEST_GUILESS_MAIN(SharedCredentialsTest)
#include "tst_sharedcredentials.moc"
