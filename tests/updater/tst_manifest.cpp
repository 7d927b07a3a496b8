/*
 * Feeds hand-written bytes to the manifest parsers and compares what comes back, from single hex
 * strings up to whole file lists, resource addresses and the dated fast-check entry. Most cases
 * are table rows: a function ending in _data fills the columns, and the slot of the same name
 * fetches them by name and runs once per row. Refused input is recognised by the message of the
 * thrown Error, and two tests also count the records that a failure leaves in the store. A list is
 * parsed only together with a digest, so the format tests pass the MD5 of the very body they hand
 * over, which leaves the format as the one thing that can fail.
 */
#include "core/AppInfo.h"
#include "core/ClientEnvironment.h"
#include "handover/Error.h"
#include "platform/RecordStore.h"
#include "support/TestEnvironment.h"
#include "updater/Manifest.h"

#include <QCryptographicHash>
#include <QSettings>
#include <QtTest>

#include <functional>
#include <memory>

using namespace Manifest;

// The server's manifests and the launcher's own fast-check entry, read from real bytes
// and a real per-user store.
class TestManifest : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnvironment> environment;

    // Gives the 16 raw digest bytes, the form in which readHashFile returns a hash and
    // readListFile expects it. Where the hex text is wanted, the caller adds toHex().
    static QByteArray md5(const QByteArray &bytes)
    {
        return QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
    }

    // The message of the Error that `step` throws; null when it throws none.
    static QString thrownMessage(const std::function<void()> &step)
    {
        // Other exception types are not caught here and would fail the test by themselves. Callers
        // take a null result as success, so a step that ought to succeed is checked with isNull()
        // and a failing one against its exact message.
        try {
            step();
        } catch (const Error &error) {
            return error.message;
        }
        return QString();
    }

    static int reportedRecords()
    {
        // The store is opened anew on each call, and callers compare the count before and after a
        // step, so records that were there already do not disturb the result.
        RecordStore store{QLatin1String(ClientEnvironment::organization),
                          QLatin1String(ClientEnvironment::orvaneApplication),
                          QLatin1String(ClientEnvironment::handOverGroup)};
        return store.names().size();
    }

    // "<size> <path>" per entry, the shape the tables compare.
    static QStringList summary(const QVector<ListEntry> &entries)
    {
        QStringList lines;
        // A size of 1, path a.pak, unpacked size 9 and a chunk index starting with abcd become "1
        // a.pak =9 #abcd". A negative unpacked size means there is none and prints nothing, while
        // a real zero prints " =0", so the two stay distinct in the tables.
        for (const ListEntry &entry : entries)
            lines << QString::number(entry.size) + QLatin1Char(' ') + entry.path +
                         (entry.unpackedSize >= 0 ? QStringLiteral(" =%1").arg(entry.unpackedSize) : QString()) +
                         (entry.chunkIndexId.isEmpty() ? QString() : QStringLiteral(" #") + QString::fromLatin1(entry.chunkIndexId.left(4)));
        return lines;
    }

private slots:
    void init() { environment = std::make_unique<TestEnvironment>(); }
    // Qt Test calls init and cleanup around each table row, not once per slot. Dropping the
    // environment here means the old one is gone before the next is built; the assignment in init
    // alone would build the new one while the old still existed.
    void cleanup() { environment.reset(); }

    void hexDecoding_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("pairs") << QByteArray("0a1B") << QByteArray("\x0a\x1b", 2);
        // Three digits pair up from the right: bc makes one byte and the a left over makes 0x0a.
        // Pairing from the left would give 0xab and 0x0c instead.
        QTest::newRow("odd digit at the start stands alone")
            << QByteArray("abc") << QByteArray("\x0a\xbc", 2);
        QTest::newRow("stray characters skipped") << QByteArray("a-b:c") << QByteArray("\x0a\xbc", 2);
        // Strays are dropped before digits are paired, so the 2 and 3 that stand together still go
        // to different bytes: 1 2 3 4 becomes 0x12 0x34.
        QTest::newRow("pairing runs from the end across strays")
            << QByteArray("1 23 4") << QByteArray("\x12\x34", 2);
        // G is skipped like punctuation and does not end the text, so 0 and 1 meet in the single
        // byte 0x01.
        QTest::newRow("non-hex letter") << QByteArray("0G1") << QByteArray("\x01", 1);
        QTest::newRow("nothing usable") << QByteArray("xyz!") << QByteArray();
        QTest::newRow("one digit") << QByteArray("f") << QByteArray("\x0f", 1);
    }

    void hexDecoding()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, bytes);
        QCOMPARE(decodeHex(text), bytes);
    }

    void hashFile_data()
    {
        // The rows differ only in letter case and surrounding white space, so they share one
        // expected digest and the table needs no column for it.
        const QByteArray hex = md5("list").toHex();
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("bare lower case") << hex;
        QTest::newRow("upper case, leading spaces, CR LF") << "   " + hex.toUpper() + "\r\n";
        QTest::newRow("tabs and form feeds around") << "\t\f" + hex + "\v\n";
    }

    void hashFile()
    {
        QFETCH(QByteArray, body);
        QCOMPARE(readHashFile(body), md5("list"));
    }

    void emptyHashFileIsReported()
    {
        const int before = reportedRecords();
        // An empty body is an error of its own, not an empty hash to be passed on to the list
        // check. One failure must leave exactly one record more than before.
        QCOMPARE(thrownMessage([] { readHashFile(QByteArray()); }),
                 QString::fromUtf8("Файл .hash не скачан!"));
        QCOMPARE(reportedRecords(), before + 1);
    }

    void hashFileFeedsTheListCheck()
    {
        const QByteArray list =
            "00112233445566778899aabbccddeeff;ffeeddccbbaa99887766554433221100;1234;data/a.pak\n";
        // Follows the path of a real update: the digest travels as upper-case hex with white space
        // around it, is decoded to raw bytes and then has to match the list. It covers the list's
        // exact bytes, its last line feed included.
        const QByteArray remote = readHashFile(" " + md5(list).toHex().toUpper() + "\r\n");
        const QVector<ListEntry> entries = readListFile(list, remote, false);
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries.at(0).fileHash, QByteArray::fromHex("00112233445566778899aabbccddeeff"));
        QCOMPARE(entries.at(0).packedHash, QByteArray::fromHex("ffeeddccbbaa99887766554433221100"));
        QCOMPARE(entries.at(0).size, qint64(1234));
        QCOMPARE(entries.at(0).path, QStringLiteral("data/a.pak"));
    }

    void hashFieldsAreTrimmedAndDecoded()
    {
        const QByteArray list =
            " 00112233445566778899AABBCCDDEEFF ;\tffeeddccbbaa99887766554433221100\r; 7 ; a \r\n";
        // The digest is taken over the body as received, spaces and carriage returns included.
        // Trimming comes later and field by field, so it cannot affect the checksum.
        const QVector<ListEntry> entries = readListFile(list, md5(list), false);
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries.at(0).fileHash, QByteArray::fromHex("00112233445566778899aabbccddeeff"));
        QCOMPARE(entries.at(0).packedHash, QByteArray::fromHex("ffeeddccbbaa99887766554433221100"));
        QCOMPARE(entries.at(0).size, qint64(7));
        QCOMPARE(entries.at(0).path, QStringLiteral("a"));
    }

    void listBodies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("noSelfUpdate");
        QTest::addColumn<QStringList>("entries"); // empty with `valid` false: rejected
        QTest::addColumn<bool>("valid");

        // Holds the two hash fields with their closing semicolon, so a row goes on with the size:
        // h + "10;a.pak" is a complete line of four fields.
        const QByteArray h = "00112233445566778899aabbccddeeff;ffeeddccbbaa99887766554433221100;";
        QTest::newRow("two lines") << h + "10;a.pak\n" + h + "20;dir/b.dat\n"
                                   << false << QStringList{"10 a.pak", "20 dir/b.dat"} << true;
        QTest::newRow("no line feed after the last line")
            << h + "10;a.pak\n" + h + "20;b" << false << QStringList{"10 a.pak", "20 b"} << true;
        QTest::newRow("CR LF") << h + "10;a.pak\r\n" + h + "20;b\r\n"
                               << false << QStringList{"10 a.pak", "20 b"} << true;
        // Text that is no number in the fifth field just means no unpacked size. The fourth field
        // from the left is still the path, so extra fields do not invalidate a line.
        QTest::newRow("five fields") << h + "1;a.pak;extra\n" << false << QStringList{"1 a.pak"} << true;
        // Five billion does not fit in 32 bits, so the unpacked size needs a 64-bit type just as
        // the packed size does.
        QTest::newRow("unpacked size in the fifth field")
            << h + "1;a.pak;5000000000\n" << false << QStringList{"1 a.pak =5000000000"} << true;
        QTest::newRow("unpacked size with more fields after it")
            << h + "1;a.pak; 0 ;x\n" << false << QStringList{"1 a.pak =0"} << true;
        QTest::newRow("negative unpacked size") << h + "1;a.pak;-4\n" << false << QStringList{"1 a.pak"} << true;
        // The sixth field names the file's chunk index: 64 hex digits, or the file is
        // fetched as its stream only, as by launchers that read no more than five.
        const QByteArray id = "ABCDef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
        // The index is given partly in capitals and expected as abcd, so the parser has to bring
        // it to lower case.
        QTest::newRow("chunk index in the sixth field")
            << h + "1;a.pak;9;" + id + "\n" << false << QStringList{"1 a.pak =9 #abcd"} << true;
        QTest::newRow("chunk index of 63 digits") << h + "1;a.pak;9;" + id.left(63) + "\n" << false
                                                 << QStringList{"1 a.pak =9"} << true;
        QTest::newRow("chunk index of other letters") << h + "1;a.pak;9;" + id.left(63) + "g\n" << false
                                                     << QStringList{"1 a.pak =9"} << true;
        // The index here is well formed but is dropped, because it counts only beside a usable
        // unpacked size. The entry itself stays valid.
        QTest::newRow("chunk index without an unpacked size") << h + "1;a.pak;;" + id + "\n" << false
                                                             << QStringList{"1 a.pak"} << true;
        QTest::newRow("empty fifth field") << h + "1;a.pak;\n" << false << QStringList{"1 a.pak"} << true;
        // Unlike the unpacked size, an unreadable size in the third field turns into 0 and the
        // line is kept.
        QTest::newRow("size of letters") << h + "abc;a\n" << false << QStringList{"0 a"} << true;
        QTest::newRow("size beyond 32 bits") << h + "5000000000;a\n"
                                             << false << QStringList{"5000000000 a"} << true;
        QTest::newRow("empty hash fields") << QByteArray(";;7;a\n") << false << QStringList{"7 a"} << true;
        // A body without bytes is a valid list of no files. A lone line feed, further down, is
        // refused, since it makes one line that lacks its fields.
        QTest::newRow("no lines") << QByteArray() << false << QStringList() << true;
        QTest::newRow("launcher kept") << h + "1;PELMORA.EXE\n"
                                       << false << QStringList{"1 PELMORA.EXE"} << true;
        QTest::newRow("launcher skipped with -noselfupdate")
            << h + "1;a\n" + h + "2;PELMORA.EXE\n" + h + "3;b\n"
            << true << QStringList{"1 a", "3 b"} << true;
        QTest::newRow("backslashes") << h + "1;bin\\game.exe\n"
                                     << false << QStringList{"1 bin/game.exe"} << true;
        QTest::newRow("mixed separators, dot and empty segments")
            << h + "1;./bin\\\\sub//x.dat\n"
            << false << QStringList{"1 bin/sub/x.dat"} << true;
        // Near misses of the reserved names: the part before the extension must match as a whole,
        // so console is not con and com10 is not com1, while .nul has nothing before its dot. They
        // guard against a check that compares only the beginning of a name.
        QTest::newRow("names close to devices") << h + "1;console.dat\n" + h + "2;CONFIG/com10.txt\n" + h + "3;.nul\n"
                                                 << false << QStringList{"1 console.dat", "2 CONFIG/com10.txt", "3 .nul"} << true;
        QTest::newRow("three dots inside a name") << h + "1;a...b/c.d\n"
                                                  << false << QStringList{"1 a...b/c.d"} << true;
        QTest::newRow("UTF-8 path") << h + QString::fromUtf8("1;данные/файл.pak\n").toUtf8() << false
                                    << QStringList{QString::fromUtf8("1 данные/файл.pak")} << true;

        QTest::newRow("three fields")
            << QByteArray("00112233445566778899aabbccddeeff;ff;1\n") << false << QStringList() << false;
        // The last line has three empty fields, one too few. The two good lines before it are not
        // returned either: a list is taken whole or not at all.
        QTest::newRow("bad line after good ones") << h + "1;a\n" + h + "2;b\n;;\n"
                                                  << false << QStringList() << false;
        QTest::newRow("blank line between") << h + "1;a\n\n" + h + "2;b\n" << false << QStringList() << false;
        // The first line feed ends the line of a; the second ends another line, which is empty and
        // therefore malformed. One line feed at the end is optional, two are an error.
        QTest::newRow("empty line at the end") << h + "1;a\n\n" << false << QStringList() << false;
        QTest::newRow("CR LF blank line at the end") << h + "1;a\r\n\r\n" << false << QStringList() << false;
        QTest::newRow("only a line feed") << QByteArray("\n") << false << QStringList() << false;
    }

    void listBodies()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, noSelfUpdate);
        QFETCH(QStringList, entries);
        QFETCH(bool, valid);

        QVector<ListEntry> read;
        const QString message = thrownMessage([&] { read = readListFile(body, md5(body), noSelfUpdate); });
        if (valid) {
            QVERIFY2(message.isNull(), qPrintable(message));
            QCOMPARE(summary(read), entries);
        } else {
            // Every rejected body gives this same message, whatever is wrong with it. A new bad
            // row should therefore have one defect only, or it will not show which rule refused
            // it.
            QCOMPARE(message, QString::fromUtf8("Не правильный формат файла .list"));
        }
    }

    void unsafePathsRejectTheWholeList_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("absolute") << "/etc/passwd";
        QTest::newRow("drive, backslash") << "C:\\x";
        QTest::newRow("drive, slash") << "c:/x";
        // Has no slash, yet on Windows it means x in the current folder of drive c, so looking for
        // a leading separator would not be enough.
        QTest::newRow("drive-relative") << "c:x";
        QTest::newRow("network share") << "\\\\server\\share\\x";
        QTest::newRow("climbing with backslashes") << "..\\..\\x";
        QTest::newRow("climbing out from a folder") << "a/../../x";
        QTest::newRow("climbing with backslashes from a folder") << "a\\..\\..\\x";
        QTest::newRow("climbing behind a dot") << "a/./../../x";
        // Resolves to a/c, inside the folder, but a parent segment is refused wherever it stands
        // and is never resolved.
        QTest::newRow("climbing that would stay inside") << "a/b/../c";
        QTest::newRow("parent alone") << "..";
        QTest::newRow("dot alone") << ".";
        // Empty and dot segments are dropped from a path, which leaves nothing here, and a path
        // that names no file is refused.
        QTest::newRow("only separators") << "/\\/";
        QTest::newRow("three dots") << "a/.../x";
        // Windows strips trailing spaces and dots from a name, so this segment could turn into a
        // parent segment after the check.
        QTest::newRow("two dots and a space") << "a/.. /x";
        QTest::newRow("empty") << "";
        QTest::newRow("spaces") << "   ";
        // What Windows reads as another name or as a device.
        QTest::newRow("launcher with a trailing dot") << "pelmora.exe.";
        QTest::newRow("folder with a trailing space") << "bin /pelmora.exe";
        QTest::newRow("launcher's data stream") << "pelmora.exe::$DATA";
        QTest::newRow("colon inside") << "data/a:b";
        QTest::newRow("device") << "data/CON";
        // Windows also takes a device name with an extension for the device, so the part before
        // the dot decides. In the next row that part ends in a space, which has to be ignored as
        // well.
        QTest::newRow("device with an extension") << "nul.txt";
        QTest::newRow("device, other case, space before the extension") << "Com1 .log";
        QTest::newRow("printer port with a superscript") << QString::fromUtf8("lpt\u00b9");
        QTest::newRow("console input") << "conin$";
        QTest::newRow("forbidden character") << "a|b";
        QTest::newRow("wildcard") << "data/*.pak";
        QTest::newRow("control character") << "a\tb";
    }

    void unsafePathsRejectTheWholeList()
    {
        QFETCH(QString, path);
        const QByteArray h = "00112233445566778899aabbccddeeff;ffeeddccbbaa99887766554433221100;1;";
        // The tested path stands between two good lines, so neither a good start nor a good end
        // may save the list.
        const QByteArray body = h + "first.dat\n" + h + path.toUtf8() + "\n" + h + "last.dat\n";
        QVector<ListEntry> read;
        const QString message = thrownMessage([&] { read = readListFile(body, md5(body), false); });
        QCOMPARE(message, QString::fromUtf8("Не правильный формат файла .list"));
        QVERIFY(read.isEmpty());
        // The path check is also called directly: it signals refusal with a null string, and it
        // has to refuse these paths without the parser's help.
        QVERIFY(safeRelativePath(path).isNull());
    }

    // Windows finds a file whatever the letter case and with "\\" for "/": two lines
    // naming one file there (or a file where another needs its folder) would be
    // installed over each other at every start. Letters that NTFS keeps apart stay apart.
    void pathsNamingOneFileOnWindows_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("refused");
        QTest::newRow("the same path") << "data/x.txt" << "data/x.txt" << true;
        QTest::newRow("backslash") << "data/x.txt" << "data\\x.txt" << true;
        QTest::newRow("letter case") << "Data/X.txt" << "data/x.txt" << true;
        QTest::newRow("dot and empty segments") << "./data//x.txt" << "data/x.txt" << true;
        QTest::newRow("Cyrillic letter case") << QString::fromUtf8("Данные/Файл.pak")
                                              << QString::fromUtf8("данные/файл.PAK") << true;
        QTest::newRow("launcher in another case") << "pelmora.exe" << "PELMORA.EXE" << true;
        // Data would be a file while data/x.txt needs a folder of that name. The next row has the
        // folder first and the file second, so the clash must be found in either order.
        QTest::newRow("file where a folder is needed") << "Data" << "data/x.txt" << true;
        QTest::newRow("folder where a file is wanted") << "DATA/sub/x.txt" << "data\\sub" << true;
        QTest::newRow("other names") << "data/x.txt" << "data/y.txt" << false;
        // Folders are compared by whole segments: data is the start of the text database/x.txt but
        // not one of its folders.
        QTest::newRow("a folder's name as the start of a file's") << "data" << "database/x.txt" << false;
        // Full upper-casing turns the sharp s into SS, and lower-casing turns the Kelvin sign into
        // a plain k. Either would merge names that are separate files, so the comparison must not
        // rest on such a conversion.
        QTest::newRow("sharp s and double s") << QString::fromUtf8("stra\u00dfe.txt") << "STRASSE.txt" << false;
        QTest::newRow("Kelvin sign and k") << QString::fromUtf8("\u212a.txt") << "k.txt" << false;
    }

    void pathsNamingOneFileOnWindows()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, refused);
        const QByteArray h = "00112233445566778899aabbccddeeff;ffeeddccbbaa99887766554433221100;1;";
        // Another file stands between the two paths, so comparing a line only with the one before
        // it would miss the clash.
        const QByteArray body = h + first.toUtf8() + "\n" + h + "other.dat\n" + h + second.toUtf8() + "\n";
        QVector<ListEntry> read;
        const QString message = thrownMessage([&] { read = readListFile(body, md5(body), false); });
        if (refused) {
            QCOMPARE(message, QString::fromUtf8("Не правильный формат файла .list"));
            QVERIFY(read.isEmpty());
        } else {
            QVERIFY2(message.isNull(), qPrintable(message));
            QCOMPARE(read.size(), 3);
        }
    }

    void checksumMismatch()
    {
        const QByteArray body = "00112233445566778899aabbccddeeff;ffeeddccbbaa99887766554433221100;1;a\n";
        const int before = reportedRecords();
        QCOMPARE(thrownMessage([&] { readListFile(body, md5(body + "x"), false); }),
                 QString::fromUtf8("Контрольная сумма не совпадает! .list"));
        // An empty digest is a mismatch too and does not switch the check off. The body is well
        // formed, so both failures come from the checksum alone, and each adds one record.
        QCOMPARE(thrownMessage([&] { readListFile(body, QByteArray(), false); }),
                 QString::fromUtf8("Контрольная сумма не совпадает! .list"));
        QCOMPARE(reportedRecords(), before + 2);
    }

    void locations()
    {
        QCOMPARE(updateProfile("10"), QStringLiteral("10_bz"));
        QCOMPARE(updateCacheDir(), AppInfo::appDirPath() + "/update_cache");
    }

    void resourceUrls_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("url");
        // The name is joined to the profile with no separator: .hash gives 10_bz.hash beside the
        // folder, while a client file brings its own leading slash and so lands inside 10_bz/.
        QTest::newRow("with slash") << "https://u.example/"
                                    << ".hash"
                                    << "https://u.example/ov/pelmora/10_bz.hash";
        QTest::newRow("without slash") << "https://u.example"
                                       << ".list"
                                       << "https://u.example/ov/pelmora/10_bz.list";
        // Slashes at the end of the server address shrink to one, and the base path before them is
        // kept.
        QTest::newRow("base path, doubled slash") << "http://127.0.0.1:8080/base//"
                                                  << ".hash"
                                                  << "http://127.0.0.1:8080/base/ov/pelmora/10_bz.hash";
        // Unescaped, the # would start a fragment and cut the address short, and the % would be
        // read as the start of an escape. The slashes between folders stay as they are.
        QTest::newRow("client file") << "https://u.example/"
                                     << "/data/a b#1%.pak"
                                     << "https://u.example/ov/pelmora/10_bz/data/a%20b%231%25.pak";
        QTest::newRow("non-ASCII path") << "https://u.example/" << QString::fromUtf8("/д.pak")
                                        << "https://u.example/ov/pelmora/10_bz/%D0%B4.pak";
    }

    void resourceUrls()
    {
        QFETCH(QString, server);
        QFETCH(QString, name);
        QFETCH(QString, url);
        QCOMPARE(updateResourceUrl(server, "10_bz", name), url);
        QVERIFY(QUrl(url + "?rnd=1").isValid());
    }

    void fastCheckEntry_data()
    {
        // An entry is the 32 hex digits of the hash followed directly by the date as eight digits,
        // so today's row ends in 20240315.
        const QString hex = QString::fromLatin1(md5("list").toHex());
        QTest::addColumn<QString>("stored"); // null: no entry
        QTest::addColumn<QByteArray>("hash");
        QTest::newRow("today") << hex + "20240315" << md5("list");
        QTest::newRow("today, upper case") << hex.toUpper() + "20240315" << md5("list");
        QTest::newRow("yesterday") << hex + "20240314" << QByteArray();
        // The date must equal the given day. A check for "not older than today" would accept this
        // row and keep the entry alive after the clock was set back.
        QTest::newRow("tomorrow") << hex + "20240316" << QByteArray();
        QTest::newRow("garbage date") << hex + "2024XX15" << QByteArray();
        QTest::newRow("impossible date") << hex + "20240230" << QByteArray();
        QTest::newRow("date with a tail") << hex + "20240315x" << QByteArray();
        QTest::newRow("no date") << hex << QByteArray();
        QTest::newRow("empty") << "" << QByteArray();
        QTest::newRow("missing") << QString() << QByteArray();
    }

    void fastCheckEntry()
    {
        QFETCH(QString, stored);
        QFETCH(QByteArray, hash);
        QSettings store(ClientEnvironment::organization, ClientEnvironment::launcherApplication);
        // Reading and writing an entry use the project as a bare key, so the caller has to open
        // this group first.
        store.beginGroup(fastCheckGroup);
        if (!stored.isNull())
            store.setValue("10", stored);
        // This entry is valid for the same day, so a read that ignored the project would return
        // its hash, most plainly in the row that stores nothing under 10.
        store.setValue("11", QString::fromLatin1(md5("other").toHex()) + "20240315"); // another project
        QCOMPARE(readFastCheckHash(store, "10", QDate(2024, 3, 15)), hash);
    }

    void fastCheckEntryIsWritten()
    {
        {
            QSettings store(ClientEnvironment::organization, ClientEnvironment::launcherApplication);
            store.beginGroup(fastCheckGroup);
            // Day and month are single digits on purpose: they must be stored padded, as 20240305,
            // or the date would not have its eight digits.
            writeFastCheckEntry(store, "10", md5("list"), QDate(2024, 3, 5));
            QCOMPARE(readFastCheckHash(store, "10", QDate(2024, 3, 5)), md5("list"));
            QCOMPARE(readFastCheckHash(store, "10", QDate(2024, 3, 6)), QByteArray());
        }
        // The block above has closed the first QSettings, whose destructor writes pending changes
        // out. Reading by the full key, with no group open, also pins the group name and the
        // stored text, which entries already on users' machines depend on.
        const QSettings reopened(ClientEnvironment::organization, ClientEnvironment::launcherApplication);
        QCOMPARE(reopened.value("update cache/10").toString(),
                 QString::fromLatin1(md5("list").toHex()) + "20240305");
    }
};

// Runs the slots under a QCoreApplication, with no GUI. The moc include has to follow because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestManifest)
#include "tst_manifest.moc"
