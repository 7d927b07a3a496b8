// The Windows side of the platform facilities, run as a Windows program (under Wine on
// the build machine, see run-windows-checks). The program is its own second process:
// started with "--helper <role> ...", it plays the other program of a case.
//
// Where Wine behaves unlike Windows, the case says so and checks what Wine can show.

#include "platform/Administrator.h"
#include "platform/AppendFile.h"
#include "platform/BinaryOutput.h"
#include "platform/BroadcastMessage.h"
#include "platform/ConfinedFile.h"
#include "platform/CrashHandler.h"
#include "platform/ExecutablePath.h"
#include "platform/FaultInjection.h"
#include "platform/FileTransfer.h"
#include "platform/InternetSettings.h"
#include "platform/KeyboardLayout.h"
#include "platform/LastSystemError.h"
#include "platform/LocaleIds.h"
#include "platform/LongPath_win.h"
#include "platform/NamedMutex.h"
#include "platform/OwnFile.h"
#include "platform/RecordStore.h"
#include "platform/RuntimeFolder.h"
#include "platform/SharedSegment.h"
#include "platform/ShellExecute.h"
#include "platform/SystemInfoQuery.h"
#include "platform/TerminationRequest.h"
#include "platform/UserSecurity_win.h"

#include <QApplication>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSharedMemory>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextStream>
#include <QWidget>
#include <QTest>

#include <cerrno>
#include <cstdio>
#include <io.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace {

constexpr int waitMs = 20000;

// Wine announces itself through an export of its ntdll.
bool underWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// ---- the second process ---------------------------------------------------------

// A well-known SID, or an empty buffer when the system does not make it.
std::vector<BYTE> wellKnownSid(WELL_KNOWN_SID_TYPE type)
{
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = DWORD(sid.size());
    if (!CreateWellKnownSid(type, nullptr, sid.data(), &size))
        return {};
    sid.resize(size);
    return sid;
}

// Gives the named kernel object this user alone in its access list and, as owner, this
// user (as Windows' default security of the user's token amounts to) or the group or
// account `owner` names: "administrators" (an elevated program of the user's), "system",
// "users".
bool makePrivate(const QString &name, bool semaphore, const QString &owner = QString())
{
    const LPCWSTR wideName = reinterpret_cast<LPCWSTR>(name.utf16());
    const HANDLE handle = semaphore ? OpenSemaphoreW(WRITE_DAC | WRITE_OWNER, FALSE, wideName)
                                    : OpenFileMappingW(WRITE_DAC | WRITE_OWNER, FALSE, wideName);
    if (!handle)
        return false;
    HANDLE token = nullptr;
    BYTE buffer[512];
    DWORD size = 0;
    bool done = false;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
        GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
        PSID user = reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid;
        std::vector<BYTE> other;
        if (owner == QLatin1String("administrators"))
            other = wellKnownSid(WinBuiltinAdministratorsSid);
        else if (owner == QLatin1String("system"))
            other = wellKnownSid(WinLocalSystemSid);
        else if (owner == QLatin1String("users"))
            other = wellKnownSid(WinBuiltinUsersSid);
        PSID ownerSid = other.empty() ? user : PSID(other.data());
        BYTE aclBuffer[512];
        ACL *acl = reinterpret_cast<ACL *>(aclBuffer);
        done = InitializeAcl(acl, sizeof aclBuffer, ACL_REVISION) &&
               AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, user) &&
               SetSecurityInfo(handle, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                               ownerSid, nullptr, acl, nullptr) == ERROR_SUCCESS;
    }
    if (token)
        CloseHandle(token);
    CloseHandle(handle);
    return done;
}

const CrashHandler::Texts crashTexts{"Dump saved to:", "Error on creating dump file:", "Error saving dump file:",
                                     "Cannot load dll dbghelp.dll",
                                     "Cannot get address of MiniDumpWriteDump function"};

void say(const QByteArray &line)
{
    std::fputs(line.constData(), stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

// Waits until the test closes our standard input (or ends).
void waitForStdinClosed()
{
    QFile in;
    in.open(stdin, QIODevice::ReadOnly);
    in.readAll();
}

int helperMain(QApplication &app, const QStringList &args)
{
    const QString role = args.value(0);
    if (role == QLatin1String("hold-mutex")) {
        NamedMutex mutex(args.value(1));
        say(mutex.create() == NamedMutex::CreateResult::Created ? "owned" : "held");
        waitForStdinClosed();
        return 0;
    }
    if (role == QLatin1String("keep-mutex-open")) {
        // Another program's mutex, made the plain way and never owned: kept only to say
        // that the program is there.
        const HANDLE mutex = CreateMutexW(nullptr, FALSE, reinterpret_cast<LPCWSTR>(args.value(1).utf16()));
        if (!mutex)
            return 1;
        say("open");
        waitForStdinClosed();
        // Nobody took it meanwhile: this process can own it now at once.
        const DWORD result = WaitForSingleObject(mutex, 0);
        say(result == WAIT_OBJECT_0 ? "free" : "taken");
        CloseHandle(mutex);
        return 0;
    }
    if (role == QLatin1String("post")) {
        return BroadcastMessage::post(args.value(1), args.value(2).toUInt(), args.value(3).toLongLong()) ? 0 : 1;
    }
    if (role == QLatin1String("share")) {
        // The client environment's side: a Qt segment holding the given bytes.
        QSharedMemory segment(args.value(1));
        const QByteArray bytes = args.value(2).toUtf8();
        if (!segment.create(bytes.size()))
            return 1;
        segment.lock();
        memcpy(segment.data(), bytes.constData(), size_t(bytes.size()));
        segment.unlock();
        if (args.value(3) == QLatin1String("private")) {
            const QString mapping = segment.nativeKey();
            const QString lock = QStringLiteral("qipc_systemsem_") + mapping.mid(int(qstrlen("qipc_sharedmemory_")));
            if (!makePrivate(mapping, false, args.value(4)) || !makePrivate(lock, true, args.value(4))) {
                say("unsettable");
                return 1;
            }
        }
        say("shared");
        waitForStdinClosed();
        return 0;
    }
    if (role == QLatin1String("crash")) {
        if (!CrashHandler::install(args.value(1), args.value(2), crashTexts))
            return 3;
        say("installed");
        if (args.value(3) == QLatin1String("abort"))
            abort();
        volatile int *nowhere = nullptr;
        *nowhere = 42;
        return 4;
    }
    if (role == QLatin1String("crash-filter")) {
        // What the installed filter answers the system for a fault, asked directly: the
        // process goes on, so the answer can be told.
        if (!CrashHandler::install(args.value(1), args.value(2), crashTexts))
            return 3;
        const LPTOP_LEVEL_EXCEPTION_FILTER filter = SetUnhandledExceptionFilter(nullptr);
        SetUnhandledExceptionFilter(filter);
        if (!filter)
            return 3;
        EXCEPTION_RECORD record{};
        record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
        CONTEXT context{};
        RtlCaptureContext(&context);
        EXCEPTION_POINTERS pointers{&record, &context};
        say(QByteArray::number(int(filter(&pointers))));
        return 0;
    }
    if (role == QLatin1String("kill-after")) {
        for (int step = 1; step <= 5; ++step) {
            say(QByteArray::number(step));
            FaultInjection::journalledStepDone();
        }
        return 0;
    }
    if (role == QLatin1String("write-file")) {
        // Started through the shell: leaves its arguments and working folder behind.
        QFile file(args.value(1));
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        file.write((QDir::currentPath() + QLatin1Char('|') + args.mid(2).join(QLatin1Char('|'))).toUtf8());
        return 0;
    }
    if (role == QLatin1String("await-end")) {
        TerminationRequest request;
        if (!request.install())
            return 1;
        QObject::connect(&request, &TerminationRequest::requested, &app, [] {
            say("requested");
            QCoreApplication::quit();
        });
        say("watching");
        return app.exec() == 0 ? 0 : 1;
    }
    if (role == QLatin1String("echo-binary")) {
        // As the log echoes its lines.
        if (!BinaryOutput::makeBinary(stderr))
            return 1;
        std::fputs("first\nsecond\n", stderr);
        std::fflush(stderr);
        return 0;
    }
    if (role == QLatin1String("locale")) {
        const LocaleIds ids = LocaleIds::current();
        say(QStringLiteral("%1,%2,%3").arg(ids.systemLocale).arg(ids.userLocale).arg(ids.ansiCodePage).toUtf8());
        return 0;
    }
    return 2;
}

// ---- helpers of the test --------------------------------------------------------

QString self()
{
    return QCoreApplication::applicationFilePath();
}

// Starts this program as a helper and returns its first line.
QByteArray startHelper(QProcess &helper, const QStringList &args)
{
    helper.start(self(), QStringList{QStringLiteral("--helper")} + args);
    if (!helper.waitForReadyRead(waitMs))
        return QByteArray();
    return helper.readLine().trimmed();
}

int runHelper(const QStringList &args, const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess helper;
    helper.setProcessEnvironment(environment);
    helper.start(self(), QStringList{QStringLiteral("--helper")} + args);
    if (!helper.waitForFinished(waitMs))
        return -1;
    return helper.exitCode();
}

// `reg.exe` of the system (Wine has its own), with its output.
QString reg(const QStringList &args)
{
    QProcess process;
    process.start(QStringLiteral("reg"), args);
    process.waitForFinished(waitMs);
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

QString uniqueName(const char *prefix)
{
    return QStringLiteral("%1-%2-%3").arg(QLatin1String(prefix)).arg(GetCurrentProcessId()).arg(GetTickCount64());
}

} // namespace

class TestWindowsPlatform : public QObject {
    Q_OBJECT

private slots:
    void executablePathIsThisProgram()
    {
        QCOMPARE(executableFilePath(), QCoreApplication::applicationFilePath());
    }

    void mutexIsHeldByAnotherProcessUntilItEnds_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("ends normally") << false;
        QTest::newRow("killed") << true;
    }

    void mutexIsHeldByAnotherProcessUntilItEnds()
    {
        QFETCH(bool, killed);
        const QString name = uniqueName("vlxpelmora");
        QVERIFY(!NamedMutex::exists(name));
        QProcess holder;
        QCOMPARE(startHelper(holder, {QStringLiteral("hold-mutex"), name}), QByteArray("owned"));
        NamedMutex mine(name);
        QCOMPARE(mine.create(), NamedMutex::CreateResult::AlreadyHeld);
        QVERIFY(NamedMutex::exists(name));
        QVERIFY(!mine.wait(200));
        if (killed)
            holder.kill(); // TerminateProcess: the mutex is abandoned, not released
        else
            holder.closeWriteChannel();
        QVERIFY(mine.wait(waitMs));
        QVERIFY(mine.isOwned());
        QVERIFY(holder.waitForFinished(waitMs));

        // Now the other side sees this process as the owner, and a second object of
        // this very thread does not get the mutex by Windows' recursion.
        QProcess late;
        QCOMPARE(startHelper(late, {QStringLiteral("hold-mutex"), name}), QByteArray("held"));
        late.closeWriteChannel();
        QVERIFY(late.waitForFinished(waitMs));
        NamedMutex second(name);
        QCOMPARE(second.create(), NamedMutex::CreateResult::AlreadyHeld);
        QVERIFY(!second.wait(100));
    }

    // The client environment's API process keeps its mutex open without owning it; that
    // it exists is what says the process runs, and it is never taken from it.
    void mutexKeptOpenByAnotherProgramExists()
    {
        const QString name = uniqueName("PelmoraApiMutex");
        QVERIFY(!NamedMutex::exists(name));
        QProcess keeper;
        QCOMPARE(startHelper(keeper, {QStringLiteral("keep-mutex-open"), name}), QByteArray("open"));
        QVERIFY(NamedMutex::exists(name));
        {
            NamedMutex mine(name);
            QCOMPARE(mine.create(NamedMutex::Existing::Leave), NamedMutex::CreateResult::AlreadyHeld);
            QVERIFY(!mine.isOwned());
            QVERIFY(NamedMutex::exists(name));
        }
        keeper.closeWriteChannel();
        QVERIFY(keeper.waitForFinished(waitMs));
        QCOMPARE(keeper.readAllStandardOutput().trimmed(), QByteArray("free"));
        QVERIFY(!NamedMutex::exists(name)); // gone with the last handle
    }

    void broadcastFromAnotherProcessArrivesOnce()
    {
        const QString name = uniqueName("PelmoraTestProtocol");
        BroadcastMessage listener(name);
        QVERIFY(listener.listen());
        // Two visible top-level windows of this process get their own copies of every
        // broadcast; the listener must still see each post once.
        QWidget first, second;
        first.show();
        second.show();
        QVERIFY(QTest::qWaitForWindowExposed(&second));
        QSignalSpy spy(&listener, &BroadcastMessage::received);
        QCOMPARE(runHelper({QStringLiteral("post"), name, QStringLiteral("1200"), QStringLiteral("-7")}), 0);
        QVERIFY(spy.wait(waitMs));
        QTest::qWait(300); // a second copy would be in the queue by now
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toUInt(), 1200u);
        QCOMPARE(spy.at(0).at(1).toLongLong(), -7);
        QCOMPARE(BroadcastMessage::registeredId(name), BroadcastMessage::registeredId(name));
        QVERIFY(BroadcastMessage::registeredId(name) >= 0xC000);
    }

    void recordsAreRegistryValues()
    {
        const QString application = uniqueName("App");
        const QString key = QStringLiteral("HKCU\\Software\\PelmoraTest\\%1\\bin data").arg(application);
        {
            RecordStore store(QStringLiteral("PelmoraTest"), application, QStringLiteral("bin data"));
            QVERIFY(store.isWritable());
            QVERIFY(store.write(QStringLiteral("1700000000002"), QByteArray("\x01\x02\xff", 3)));
            QVERIFY(store.write(QStringLiteral("1700000000001"), QByteArray("record")));
            QCOMPARE(store.names(), (QStringList{QStringLiteral("1700000000001"), QStringLiteral("1700000000002")}));
        }
        // What another program sees: the system's own registry tool.
        const QString listed = reg({QStringLiteral("query"), key});
        QVERIFY2(listed.contains(QLatin1String("REG_BINARY")) && listed.contains(QLatin1String("0102FF")),
                 qPrintable(listed));
        // A text value another program left is not a record.
        reg({QStringLiteral("add"), key, QStringLiteral("/v"), QStringLiteral("text"), QStringLiteral("/t"),
             QStringLiteral("REG_SZ"), QStringLiteral("/d"), QStringLiteral("x"), QStringLiteral("/f")});
        RecordStore store(QStringLiteral("PelmoraTest"), application, QStringLiteral("bin data"));
        RecordStore::ReadFailure failure = RecordStore::ReadFailure::None;
        QVERIFY(!store.value(QStringLiteral("text"), &failure));
        QCOMPARE(failure, RecordStore::ReadFailure::Read);
        QVERIFY(!store.value(QStringLiteral("missing"), &failure));
        QCOMPARE(failure, RecordStore::ReadFailure::Size);
        QCOMPARE(store.value(QStringLiteral("1700000000002")).value_or(QByteArray()), QByteArray("\x01\x02\xff", 3));
        QVERIFY(store.remove(QStringLiteral("1700000000002")));
        QVERIFY(!store.contains(QStringLiteral("1700000000002")));
        QVERIFY(!reg({QStringLiteral("query"), key}).contains(QLatin1String("1700000000002")));
        reg({QStringLiteral("delete"), QStringLiteral("HKCU\\Software\\PelmoraTest\\%1").arg(application),
             QStringLiteral("/f")});
    }

    void proxyComesFromInternetSettings_data()
    {
        QTest::addColumn<QStringList>("values"); // name, type, data triples
        QTest::addColumn<bool>("hasEnable");
        QTest::addColumn<int>("enable");
        QTest::addColumn<QString>("server");
        QTest::newRow("on") << QStringList{"ProxyEnable", "REG_DWORD", "1", "ProxyServer", "REG_SZ",
                                           "user:pw@proxy:3128"}
                            << true << 1 << "user:pw@proxy:3128";
        QTest::newRow("off with an address") << QStringList{"ProxyEnable", "REG_DWORD", "0", "ProxyServer", "REG_SZ",
                                                            "http=b:3128"}
                                             << true << 0 << "http=b:3128";
        QTest::newRow("every host bypassed") << QStringList{"ProxyEnable", "REG_DWORD", "1", "ProxyServer",
                                                            "REG_SZ", "b:1", "ProxyOverride", "REG_SZ", "<local>;*"}
                                             << true << 0 << "b:1";
        QTest::newRow("no choice") << QStringList{} << false << 0 << "";
        // The switch as other writers than the system's dialog leave it.
        QTest::newRow("on as bytes") << QStringList{"ProxyEnable", "REG_BINARY", "01000000", "ProxyServer", "REG_SZ",
                                                    "b:1"}
                                     << true << 1 << "b:1";
        QTest::newRow("off as bytes") << QStringList{"ProxyEnable", "REG_BINARY", "00000000", "ProxyServer",
                                                     "REG_SZ", "b:1"}
                                      << true << 0 << "b:1";
        QTest::newRow("on as text") << QStringList{"ProxyEnable", "REG_SZ", "1", "ProxyServer", "REG_SZ", "b:1"}
                                    << true << 1 << "b:1";
        QTest::newRow("off as text") << QStringList{"ProxyEnable", "REG_SZ", "0", "ProxyServer", "REG_SZ", "b:1"}
                                     << true << 0 << "b:1";
    }

    void proxyComesFromInternetSettings()
    {
        QFETCH(QStringList, values);
        QFETCH(bool, hasEnable);
        QFETCH(int, enable);
        QFETCH(QString, server);
        const QString key =
            QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
        for (const char *name : {"ProxyEnable", "ProxyServer", "ProxyOverride"})
            reg({QStringLiteral("delete"), key, QStringLiteral("/v"), QLatin1String(name), QStringLiteral("/f")});
        for (int i = 0; i + 2 < values.size(); i += 3)
            reg({QStringLiteral("add"), key, QStringLiteral("/v"), values.at(i), QStringLiteral("/t"),
                 values.at(i + 1), QStringLiteral("/d"), values.at(i + 2), QStringLiteral("/f")});
        const InternetSettings settings = InternetSettings::read();
        QCOMPARE(settings.hasProxyEnable, hasEnable);
        QCOMPARE(settings.proxyEnable, enable);
        QCOMPARE(settings.proxyServer, server);
    }

    void sharedSegmentIsReadWhileItsWriterLives()
    {
        const QString key = uniqueName("OrvaneSharedMemory");
        QVERIFY(!SharedSegment::read(key));
        // Wine gives objects made without explicit security (as Qt makes them) no owner
        // and no access list, where Windows gives them the token's owner and default
        // access list. The reader rightly refuses such an object, so under Wine the
        // writer sets the security Windows would have given, and the refusal of the
        // Qt default is checked on its own.
        if (underWine()) {
            QProcess plain;
            QCOMPARE(startHelper(plain, {QStringLiteral("share"), key + QStringLiteral("-plain"),
                                         QStringLiteral("login=demo")}),
                     QByteArray("shared"));
            QVERIFY(!SharedSegment::read(key + QStringLiteral("-plain")));
            plain.closeWriteChannel();
            QVERIFY(plain.waitForFinished(waitMs));
        }
        QProcess writer;
        QCOMPARE(startHelper(writer, {QStringLiteral("share"), key, QStringLiteral("login=demo"),
                                      underWine() ? QStringLiteral("private") : QString()}),
                 QByteArray("shared"));
        const std::optional<QByteArray> contents = SharedSegment::read(key);
        QVERIFY(contents);
        QVERIFY(contents->startsWith("login=demo"));
        writer.kill();
        QVERIFY(writer.waitForFinished(waitMs));
        QVERIFY(!SharedSegment::read(key)); // the mapping went with its last holder
    }

    // What an elevated program of the user (the client environment run as administrator)
    // makes is owned by the Administrators group; the system's own objects by
    // LocalSystem. Both may be the user's; nobody else is.
    void trustedOwnersOfTheUsersObjects_data()
    {
        QTest::addColumn<int>("sid"); // a WELL_KNOWN_SID_TYPE, or -1 for the user, -2 for a stranger
        QTest::addColumn<bool>("trusted");
        QTest::newRow("the user") << -1 << true;
        QTest::newRow("administrators") << int(WinBuiltinAdministratorsSid) << true;
        QTest::newRow("system") << int(WinLocalSystemSid) << true;
        QTest::newRow("users") << int(WinBuiltinUsersSid) << false;
        QTest::newRow("everyone") << int(WinWorldSid) << false;
        QTest::newRow("guests") << int(WinBuiltinGuestsSid) << false;
        QTest::newRow("network service") << int(WinNetworkServiceSid) << false;
        QTest::newRow("another user") << -2 << false;
    }

    void trustedOwnersOfTheUsersObjects()
    {
        QFETCH(int, sid);
        QFETCH(bool, trusted);
        const UserSecurity::Token token;
        QVERIFY(token.valid());
        std::vector<BYTE> bytes;
        PSID candidate = nullptr;
        PSID stranger = nullptr;
        if (sid == -1) {
            candidate = token.userSid();
        } else if (sid == -2) {
            QVERIFY(ConvertStringSidToSidW(L"S-1-5-21-1004336348-1177238915-682003330-1001", &stranger));
            candidate = stranger;
        } else {
            bytes = wellKnownSid(WELL_KNOWN_SID_TYPE(sid));
            QVERIFY(!bytes.empty());
            candidate = PSID(bytes.data());
        }
        QCOMPARE(token.isTrustedOwner(candidate), trusted);
        if (stranger)
            LocalFree(stranger);
    }

    // The credentials of an elevated client environment are read; those of a segment
    // that anybody of the machine's users could have made are not.
    void sharedSegmentOfATrustedOwnerIsRead_data()
    {
        QTest::addColumn<QString>("owner");
        QTest::addColumn<bool>("read");
        QTest::newRow("administrators") << "administrators" << true;
        QTest::newRow("system") << "system" << true;
        QTest::newRow("users") << "users" << false;
    }

    void sharedSegmentOfATrustedOwnerIsRead()
    {
        QFETCH(QString, owner);
        QFETCH(bool, read);
        const QString key = uniqueName("OrvaneSharedMemory");
        QProcess writer;
        const QByteArray started = startHelper(writer, {QStringLiteral("share"), key, QStringLiteral("login=demo"),
                                                        QStringLiteral("private"), owner});
        // Windows lets a program give its objects no owner but the user and the groups
        // of its token that may own (Administrators only when elevated); Wine is laxer.
        if (started == "unsettable")
            QSKIP("this process may not give an object that owner");
        QCOMPARE(started, QByteArray("shared"));
        const std::optional<QByteArray> contents = SharedSegment::read(key);
        QCOMPARE(bool(contents), read);
        if (contents)
            QVERIFY(contents->startsWith("login=demo"));
        writer.closeWriteChannel();
        QVERIFY(writer.waitForFinished(waitMs));
    }

    void crashLeavesAMinidump_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<quint32>("exitCode");
        QTest::newRow("access violation") << "" << quint32(0xC0000005);
        QTest::newRow("abort") << "abort" << quint32(0x40000015);
    }

    void crashLeavesAMinidump()
    {
        QFETCH(QString, how);
        QFETCH(quint32, exitCode);
        QTemporaryDir dir;
        const QString dump = dir.filePath(QStringLiteral("pelmora.exe.dmp"));
        const QString log = dir.filePath(QStringLiteral("pelmora.log"));
        QFile old(dump);
        QVERIFY(old.open(QIODevice::WriteOnly) && old.write("old") == 3);
        old.close();
        QProcess crasher;
        QCOMPARE(startHelper(crasher, {QStringLiteral("crash"), dump, log, how}), QByteArray("installed"));
        QVERIFY(crasher.waitForFinished(waitMs * 3));
        QCOMPARE(quint32(crasher.exitCode()), exitCode);
        QFile logFile(log);
        QVERIFY(logFile.open(QIODevice::ReadOnly));
        const QByteArray line = logFile.readAll();
        QFile file(dump);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(file.read(4) == "MDMP", line.constData());
        QVERIFY(file.size() > 1024);
        QVERIFY2(line.contains(" - Dump saved to: " + QFile::encodeName(dump) + "\r\n"), line.constData());
        QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("*.part*")}, QDir::Files), QStringList());
    }

    // A crash whose dump was written ends the process at once; one without a dump goes
    // on to the system's handling (Windows' error report), after a line that says why.
    void crashWithoutDumpGoesToTheSystem_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("dump written") << "" << int(EXCEPTION_EXECUTE_HANDLER) << QByteArray("Dump saved to:");
        QTest::newRow("no dbghelp") << "no dbghelp" << int(EXCEPTION_CONTINUE_SEARCH)
                                    << QByteArray("Cannot load dll dbghelp.dll\r\n");
        QTest::newRow("folder missing") << "folder missing" << int(EXCEPTION_CONTINUE_SEARCH)
                                        << QByteArray("Error on creating dump file:");
    }

    void crashWithoutDumpGoesToTheSystem()
    {
        QFETCH(QString, kind);
        QFETCH(int, answer);
        QFETCH(QByteArray, line);
        QTemporaryDir dir;
        const QString dump = dir.filePath(kind == QLatin1String("folder missing") ? QStringLiteral("none/pelmora.exe.dmp")
                                                                                  : QStringLiteral("pelmora.exe.dmp"));
        const QString log = dir.filePath(QStringLiteral("pelmora.log"));
        // Wine's own way to make a system library missing: a per-program override in the
        // prefix's registry, which the helper (this program's file) reads when it starts.
        // WINEDLLOVERRIDES would not do: Wine reads it from the Unix environment, which a
        // Windows program does not hand to the programs it starts.
        const std::wstring overrideKey = L"Software\\Wine\\AppDefaults\\" +
                                         QFileInfo(self()).fileName().toStdWString() + L"\\DllOverrides";
        const auto dropOverride = qScopeGuard([&] {
            if (kind == QLatin1String("no dbghelp"))
                RegDeleteKeyW(HKEY_CURRENT_USER, overrideKey.c_str());
        });
        if (kind == QLatin1String("no dbghelp")) {
            if (!underWine())
                QSKIP("dbghelp.dll cannot be taken away from a Windows program here");
            HKEY key = nullptr;
            QCOMPARE(RegCreateKeyExW(HKEY_CURRENT_USER, overrideKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                     &key, nullptr),
                     LONG(ERROR_SUCCESS));
            const wchar_t disabled[] = L""; // an empty load order: never loaded
            const LONG set = RegSetValueExW(key, L"dbghelp", 0, REG_SZ, reinterpret_cast<const BYTE *>(disabled),
                                            sizeof disabled);
            RegCloseKey(key);
            QCOMPARE(set, LONG(ERROR_SUCCESS));
        }
        QProcess helper;
        helper.start(self(), {QStringLiteral("--helper"), QStringLiteral("crash-filter"), dump, log});
        QVERIFY(helper.waitForFinished(waitMs * 3));
        QCOMPARE(helper.exitCode(), 0);
        QCOMPARE(helper.readAllStandardOutput().trimmed(), QByteArray::number(answer));
        QFile logFile(log);
        QVERIFY(logFile.open(QIODevice::ReadOnly));
        const QByteArray written = logFile.readAll();
        QVERIFY2(written.contains(" - " + line), written.constData());
        QCOMPARE(written.count('\n'), 1);
        QCOMPARE(QFileInfo::exists(dump), answer == EXCEPTION_EXECUTE_HANDLER);
    }

    void faultInjectionKillsAfterTheGivenStep()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PELMORA_TEST_KILL_AFTER_MOVE"), QStringLiteral("3"));
        QProcess helper;
        helper.setProcessEnvironment(environment);
        helper.start(self(), {QStringLiteral("--helper"), QStringLiteral("kill-after")});
        QVERIFY(helper.waitForFinished(waitMs));
        // Ended right after the third step, the way QProcess::kill() ends a process.
        QCOMPARE(helper.readAllStandardOutput().replace("\r", ""), QByteArray("1\n2\n3\n"));
        QCOMPARE(helper.exitStatus(), QProcess::CrashExit);
        QCOMPARE(quint32(helper.exitCode()), quint32(0xf291));
    }

    void shellStartsProgramsOnly_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("expected"); // -1: started
        QTest::newRow("program") << "" << -1;
        QTest::newRow("missing file") << "missing.exe" << 2;
        QTest::newRow("missing folder") << "missing/x.exe" << 3;
        QTest::newRow("document") << "note.txt" << 11;
    }

    void shellStartsProgramsOnly()
    {
        QFETCH(QString, file);
        QFETCH(int, expected);
        QTemporaryDir dir;
        QFile note(dir.filePath(QStringLiteral("note.txt")));
        QVERIFY(note.open(QIODevice::WriteOnly));
        note.close();
        const QString out = dir.filePath(QStringLiteral("started.txt"));
        const QString program = file.isEmpty() ? self() : dir.filePath(file);
        const int result = shellExecute(
            program, QStringLiteral("--helper write-file \"%1\" a b").arg(QDir::toNativeSeparators(out)), dir.path());
        if (expected != -1) {
            // Wine's ShellExecuteW answers a missing folder like a missing file (2),
            // where Windows says the path is not found (3).
            if (underWine() && expected == 3)
                expected = 2;
            QCOMPARE(result, expected);
            return;
        }
        QVERIFY2(result > 32, qPrintable(QString::number(result)));
        QString text;
        const auto readBack = [&] {
            QFile written(out);
            if (written.open(QIODevice::ReadOnly))
                text = QString::fromUtf8(written.readAll());
            return !text.isEmpty();
        };
        QTRY_VERIFY_WITH_TIMEOUT(readBack(), waitMs);
        QCOMPARE(text.section(QLatin1Char('|'), 1), QStringLiteral("a|b"));
        QCOMPARE(QDir(text.section(QLatin1Char('|'), 0, 0)).canonicalPath(), QDir(dir.path()).canonicalPath());
    }

    void fileTransferGivesWindowsErrors()
    {
        QTemporaryDir dir;
        const QString a = dir.filePath(QStringLiteral("a")), b = dir.filePath(QStringLiteral("b")),
                      c = dir.filePath(QStringLiteral("c")), d = dir.filePath(QStringLiteral("d"));
        for (const QString &path : {a, b}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(path.toUtf8());
        }
        QCOMPARE(FileTransfer::rename(a, b), int(ERROR_ALREADY_EXISTS));
        QCOMPARE(FileTransfer::rename(dir.filePath(QStringLiteral("none")), c), int(ERROR_FILE_NOT_FOUND));
        QCOMPARE(FileTransfer::copy(a, c, c + QStringLiteral(".copy")), 0);
        // The copy is made beside the target and renamed into place: an existing target
        // stops the rename.
        QCOMPARE(FileTransfer::copy(a, c, c + QStringLiteral(".copy")), int(ERROR_ALREADY_EXISTS));
        QCOMPARE(FileTransfer::keepCopy(a, d), 0);
        QCOMPARE(FileTransfer::replace(a, b), 0);
        QVERIFY(!QFile::exists(a));
        for (const QString &path : {b, c, d}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), a.toUtf8());
        }
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 3); // no leftover of the copy
        QCOMPARE(FileTransfer::syncFile(b), 0);
        QCOMPARE(FileTransfer::syncFolder(dir.path()), 0);
        QCOMPARE(FileTransfer::syncFolder(dir.filePath(QStringLiteral("none"))), int(ERROR_FILE_NOT_FOUND));
        QCOMPARE(FileTransfer::syncFileSystem(dir.path()), 0);
        QVERIFY(FileTransfer::isDiskFull(ERROR_DISK_FULL));
        QVERIFY(!FileTransfer::isDiskFull(ERROR_FILE_NOT_FOUND));
    }

    // A file system without hard links (FAT32, exFAT) is told from a link that failed for
    // another reason, so that the self-update can move the old launcher aside instead.
    void missingHardLinksAreToldApart()
    {
        QTemporaryDir dir;
        const QString a = dir.filePath(QStringLiteral("a")), b = dir.filePath(QStringLiteral("b"));
        QVERIFY(AppendFile::append(a, "a"));
        QVERIFY(AppendFile::append(b, "b"));
        const int exists = FileTransfer::keepCopy(a, b);
        QCOMPARE(exists, int(ERROR_ALREADY_EXISTS));
        QVERIFY(!FileTransfer::linksUnsupported(exists));
        // What CreateHardLinkW answers on FAT32 and exFAT.
        QVERIFY(FileTransfer::linksUnsupported(ERROR_INVALID_FUNCTION));
        QVERIFY(FileTransfer::linksUnsupported(ERROR_NOT_SUPPORTED));
        qputenv("PELMORA_TEST_NO_HARD_LINKS", "1");
        const int refused = FileTransfer::keepCopy(a, dir.filePath(QStringLiteral("c")));
        qunsetenv("PELMORA_TEST_NO_HARD_LINKS");
        QVERIFY(FileTransfer::linksUnsupported(refused));
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("c"))));
    }

    void longPathForm_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("drive") << "C:/games/client/../x.dat" << "\\\\?\\C:\\games\\x.dat";
        QTest::newRow("share") << "//server/share/game/x.dat" << "\\\\?\\UNC\\server\\share\\game\\x.dat";
        QTest::newRow("already long") << "\\\\?\\C:\\a\\b" << "\\\\?\\C:\\a\\b";
        QTest::newRow("relative") << "sub/x.dat"
                                  << "\\\\?\\" + QDir::toNativeSeparators(QDir::current().absoluteFilePath("sub/x.dat"));
        QTest::newRow("empty") << "" << "";
    }

    void longPathForm()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(LongPath::extended(path), expected);
    }

    // A client under a long user folder has files past MAX_PATH (260 characters).
    // Wine does not enforce MAX_PATH for plain paths, so there this shows only that the
    // long form reaches the same files; Windows without long-path support refuses the
    // plain form.
    void fileTransferTakesPathsPastMaxPath()
    {
        QTemporaryDir dir;
        QString deep = dir.path();
        while (deep.size() <= 300) {
            deep += QStringLiteral("/folder-with-a-long-name-%1").arg(deep.size());
            QVERIFY(CreateDirectoryW(LongPath::wide(deep).c_str(), nullptr));
        }
        const QString a = deep + QStringLiteral("/a"), b = deep + QStringLiteral("/b"), c = deep + QStringLiteral("/c"),
                      d = deep + QStringLiteral("/d");
        QVERIFY(a.size() > MAX_PATH);
        QVERIFY(AppendFile::append(a, "content"));
        QCOMPARE(FileTransfer::copy(a, c, c + QStringLiteral(".copy")), 0);
        QCOMPARE(FileTransfer::keepCopy(a, d), 0);
        QCOMPARE(FileTransfer::rename(a, b), 0);
        QCOMPARE(FileTransfer::replace(b, c), 0);
        QCOMPARE(FileTransfer::syncFile(c), 0);
        QCOMPARE(FileTransfer::syncFolder(deep), 0);
        for (const QString &path : {c, d}) {
            const OwnFile::Content content = OwnFile::read(path, 100);
            QCOMPARE(int(content.status), int(OwnFile::ReadStatus::Read));
            QCOMPARE(content.bytes, QByteArray("content"));
        }
        QCOMPARE(GetFileAttributesW(LongPath::wide(a).c_str()), INVALID_FILE_ATTRIBUTES);
        QDir(dir.path()).removeRecursively();
    }

    void lastSystemErrorIsWindowsOwn()
    {
        errno = 0;
        SetLastError(ERROR_SHARING_VIOLATION);
        QCOMPARE(lastSystemError(), int(ERROR_SHARING_VIOLATION));
        errno = ENOENT;
        SetLastError(ERROR_ACCESS_DENIED);
        QCOMPARE(lastSystemError(), int(ERROR_ACCESS_DENIED));
    }

    // The log's echo: lines end with "\n" alone, not the C runtime's "\r\n".
    void errorOutputCarriesBytesUnchanged()
    {
        QProcess helper;
        helper.start(self(), {QStringLiteral("--helper"), QStringLiteral("echo-binary")});
        QVERIFY(helper.waitForFinished(waitMs));
        QCOMPARE(helper.exitCode(), 0);
        QCOMPARE(helper.readAllStandardError(), QByteArray("first\nsecond\n"));
    }

    // The updater's own files: only regular files, bounded, never one with a second name.
    void ownFileTakesOnlyItsOwnRegularFiles()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("part")), other = dir.filePath(QStringLiteral("elsewhere"));
        {
            QFile made(file);
            QVERIFY(made.open(QIODevice::WriteOnly));
            made.write("kept bytes");
        }
        const OwnFile::Content whole = OwnFile::read(file, 10);
        QCOMPARE(int(whole.status), int(OwnFile::ReadStatus::Read));
        QCOMPARE(whole.bytes, QByteArray("kept bytes"));
        QCOMPARE(int(OwnFile::read(file, 9).status), int(OwnFile::ReadStatus::Refused));
        QCOMPARE(int(OwnFile::read(dir.filePath(QStringLiteral("none")), 9).status), int(OwnFile::ReadStatus::Absent));
        QCOMPARE(int(OwnFile::read(dir.path(), 100).status), int(OwnFile::ReadStatus::Refused));
        QCOMPARE(OwnFile::openForReading(dir.path()), -1);
        QCOMPARE(OwnFile::create(file), -1);

        const int reopened = OwnFile::reopen(file);
        QVERIFY(reopened >= 0);
        _close(reopened);
        // A second name would carry the writes to a file elsewhere.
        QVERIFY(CreateHardLinkW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(other).utf16()),
                                reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(file).utf16()), nullptr));
        QCOMPARE(OwnFile::reopen(file), -1);
        QVERIFY(QFile::remove(other));

        const int created = OwnFile::create(dir.filePath(QStringLiteral("new")));
        QVERIFY(created >= 0);
        QCOMPARE(_write(created, "x", 1), 1);
        _close(created);
    }

    void confinedFileStaysInsideItsFolder_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("found");
        QTest::addColumn<bool>("regular");
        QTest::newRow("file") << "sub/file.txt" << true << true;
        QTest::newRow("folder") << "sub" << true << false;
        QTest::newRow("missing") << "sub/none" << false << false;
        QTest::newRow("parent") << "../outside.txt" << false << false;
        QTest::newRow("stream") << "sub/file.txt:hidden" << false << false;
        QTest::newRow("device name") << "sub/CON" << false << false;
        QTest::newRow("backslash") << "sub\\file.txt" << false << false;
    }

    void confinedFileStaysInsideItsFolder()
    {
        QFETCH(QString, relative);
        QFETCH(bool, found);
        QFETCH(bool, regular);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("inside/sub")));
        QFile file(dir.filePath(QStringLiteral("inside/sub/file.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("content") == 7);
        file.close();
        QFile outside(dir.filePath(QStringLiteral("outside.txt")));
        QVERIFY(outside.open(QIODevice::WriteOnly));
        outside.close();

        const ConfinedFile::Entry entry = ConfinedFile::open(dir.filePath(QStringLiteral("inside")), relative);
        QCOMPARE(entry.found, found);
        QCOMPARE(entry.regular, regular);
        QCOMPARE(entry.descriptor >= 0, regular);
        if (entry.descriptor >= 0) {
            QFile read;
            QVERIFY(read.open(entry.descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
            QCOMPARE(read.readAll(), QByteArray("content"));
            QVERIFY(qAbs(entry.modified - QFileInfo(file).lastModified().toSecsSinceEpoch()) <= 2);
        }
    }

    void confinedFileRefusesLinks()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("inside")));
        QFile secret(dir.filePath(QStringLiteral("secret.txt")));
        QVERIFY(secret.open(QIODevice::WriteOnly));
        secret.close();
        const std::wstring link = QDir::toNativeSeparators(dir.filePath(QStringLiteral("inside/link.txt"))).toStdWString();
        const std::wstring target = QDir::toNativeSeparators(secret.fileName()).toStdWString();
        if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), 0x2 /* unprivileged create */))
            QSKIP("making a symbolic link needs the right to (or developer mode)");
        // Wine makes a Unix symbolic link and shows it as the file it points to, without
        // FILE_ATTRIBUTE_REPARSE_POINT: the refusal cannot be seen there.
        if (underWine())
            QSKIP("Wine does not show symbolic links as reparse points");
        const ConfinedFile::Entry entry = ConfinedFile::open(dir.filePath(QStringLiteral("inside")),
                                                             QStringLiteral("link.txt"));
        QVERIFY(!entry.found);
        QCOMPARE(entry.descriptor, -1);
    }

    void systemFactsComeFromWmi_data()
    {
        QTest::addColumn<QString>("className");
        QTest::addColumn<QString>("property");
        QTest::newRow("system") << "Win32_OperatingSystem" << "Caption";
        QTest::newRow("processor") << "Win32_Processor" << "Name";
        QTest::newRow("memory") << "Win32_ComputerSystem" << "TotalPhysicalMemory";
    }

    void systemFactsComeFromWmi()
    {
        QFETCH(QString, className);
        QFETCH(QString, property);
        std::unique_ptr<SystemInfoQuery> query = SystemInfoQuery::create();
        QVERIFY(query);
        QSignalSpy exceptions(query.get(), &SystemInfoQuery::exception);
        QVERIFY(query->connectServer());
        QVERIFY(query->execQuery(QStringLiteral("SELECT %1 FROM %2").arg(property, className)));
        QVERIFY(query->count() >= 1);
        QVERIFY(query->newEnum());
        QVERIFY(query->enumInterface());
        QVERIFY(query->fetchFirst());
        QVERIFY(query->keepItem());
        const QVariant value = query->itemProperty(property.toLower()); // names compare without case
        QVERIFY2(!value.toString().trimmed().isEmpty(), qPrintable(value.toString()));
        QVERIFY(!query->itemProperty(QStringLiteral("NoSuchProperty")).isValid());
        QCOMPARE(exceptions.count(), 0);
    }

    void unknownWmiClassIsEmptyOrRefused()
    {
        std::unique_ptr<SystemInfoQuery> query = SystemInfoQuery::create();
        QVERIFY(query && query->connectServer());
        // Windows answers an unknown class with an error (WBEM_E_INVALID_CLASS) at
        // ExecQuery or at the first Next; either way no object comes.
        QVERIFY(!query->execQuery(QStringLiteral("SELECT Name FROM Win32_NoSuchClass")) || query->count() == 0);
    }

    void localeIdsAreTheProcessLocale()
    {
        // Wine takes a process's Windows locale from the Unix locale that the wine
        // command starts with; a Windows program it starts keeps the session's, whatever
        // its environment says. So run-windows-checks starts this program in a known
        // locale and names the numbers Windows gives for it.
        const QByteArray expected = qgetenv("PELMORA_EXPECTED_LOCALE_IDS");
        if (expected.isEmpty())
            QSKIP("PELMORA_EXPECTED_LOCALE_IDS names the numbers of the locale this program was started in");
        QProcess helper;
        helper.start(self(), {QStringLiteral("--helper"), QStringLiteral("locale")});
        QVERIFY(helper.waitForFinished(waitMs));
        QCOMPARE(helper.readAllStandardOutput().trimmed(), expected);
    }

    void administratorsGroupIsSeen()
    {
        // Wine's user is a member of the Administrators group, as on a default
        // Windows installation's first account.
        QVERIFY(isAdmin());
    }

    void runtimeFolderIsTheUsersOwn()
    {
        const RuntimeFolder::Place place = RuntimeFolder::locate();
        QVERIFY2(place.state == RuntimeFolder::State::Ready, qPrintable(place.path + QLatin1Char(' ') + place.problem));
        QVERIFY(QFileInfo(place.path).isDir());
    }

    void sessionEndReachesTheEventLoop()
    {
        QProcess watcher;
        QCOMPARE(startHelper(watcher, {QStringLiteral("await-end")}), QByteArray("watching"));
        // What Windows sends every top-level window when the session ends.
        HWND window = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((window = FindWindowW(L"PelmoraSessionWatcher", nullptr)) != nullptr, waitMs);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        QCOMPARE(qint64(owner), watcher.processId());
        QVERIFY(SendMessageW(window, WM_QUERYENDSESSION, 0, 0) == TRUE);
        SendMessageW(window, WM_ENDSESSION, TRUE, 0);
        QVERIFY(watcher.waitForFinished(waitMs));
        QCOMPARE(watcher.readAll().trimmed(), QByteArray("requested"));
        QCOMPARE(watcher.exitCode(), 0);
    }

    void keyboardLayoutIsTheThreadsLayout()
    {
        KeyboardLayout layout;
        // The X server of the run has the "us" layout, which Wine maps to US English.
        QCOMPARE(layout.language(), QStringLiteral("en"));
        QCOMPARE(layout.capsLock(), (GetKeyState(VK_CAPITAL) & 1) != 0);
        QSignalSpy changed(&layout, &KeyboardLayout::layoutChanged);
        layout.selectNext(); // one layout: nothing to switch to, nothing reported
        QCOMPARE(layout.language(), QStringLiteral("en"));
        QCOMPARE(changed.count(), 0);
    }

    // Windows names a language without a two-letter code with three letters (Sakha:
    // "sah"); the indicator shows them.
    void threeLetterLanguageIsShown()
    {
        constexpr LANGID sakha = 0x0485;
        wchar_t name[9] = {};
        if (GetLocaleInfoW(MAKELCID(sakha, SORT_DEFAULT), LOCALE_SISO639LANGNAME, name, 9) != 4)
            QSKIP("the system has no three-letter name for Sakha");
        const HKL previous = GetKeyboardLayout(0);
        const HKL layoutHandle = LoadKeyboardLayoutW(L"00000485", 0);
        // Wine's LoadKeyboardLayoutW answers with the layout already active, whatever it
        // is asked for: only a layout of that language shows the name.
        if (!layoutHandle || LOWORD(reinterpret_cast<quintptr>(layoutHandle)) != sakha ||
            !ActivateKeyboardLayout(layoutHandle, 0) || GetKeyboardLayout(0) != layoutHandle) {
            ActivateKeyboardLayout(previous, 0);
            QSKIP("no Sakha layout can be made active here");
        }
        KeyboardLayout layout;
        const QString language = layout.language();
        ActivateKeyboardLayout(previous, 0);
        QCOMPARE(language, QString::fromWCharArray(name));
        QCOMPARE(language.size(), 3);
    }
};

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.value(1) == QLatin1String("--helper"))
        return helperMain(app, args.mid(2));
    TestWindowsPlatform test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_windows_platform.moc"
