// pelmora-publish: lays out a game client as an update server serves it, and checks
// what a server serves. See helpText below or run it with --help.
//
// Exit status: 0 done, 1 failure or problems found (messages on stderr), 2 bad
// command line.

#include "ClientFolder.h"
#include "FolderSource.h"
#include "Ed25519Check.h"
#include "HttpSource.h"
#include "ProfileSignature.h"
#include "Publisher.h"
#include "Verifier.h"

#include "core/ChunkCodec.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>
#include <QThread>
#include <QUrl>

#include <cmath>

namespace {

// usage() prints this to stderr for a bad command line, and main prints it to stdout ahead of the
// help. The parser's options are declared with empty descriptions and its own help is never asked
// for, so an option added in main has to be written in here and in helpText by hand.
constexpr char usageText[] =
    "usage: pelmora-publish [--jobs N] [--level 1-9] [--chunks [--chunk-level 1-22]] [--stage DIR]\n"
    "                       [--progress-every SECONDS] [--sign-key FILE]\n"
    "                       <client-folder> <web-root> <project-id>\n"
    "       pelmora-publish verify [--jobs N] [--progress-every SECONDS] [--public-key KEY]\n"
    "                       <web-root-or-URL> <project-id>\n"
    "       pelmora-publish hold [--sign-key FILE] --stage DIR <web-root> <project-id>\n"
    "       pelmora-publish keygen <secret-key-file> [<public-key-file>]\n"
    "       pelmora-publish --help";

// main runs this text through QString::arg to fill in the default chunk level, so a percent sign
// followed by a digit is a placeholder here, not plain text. usageText is printed apart from it
// and needs no such care. The raw string ends at the first closing parenthesis followed directly
// by a double quote, so the help must not contain that pair.
constexpr char helpText[] = R"(
Publishing writes what the update server serves for one game project below the web root:
  <web-root>/ov/pelmora/<project-id>_bz.list   one line per client file:
                                               file MD5;packed MD5;packed size;path;size
  <web-root>/ov/pelmora/<project-id>_bz.hash   the MD5 of the .list
  <web-root>/ov/pelmora/<project-id>_bz/<path> each file as one bzip2 stream
  <web-root>/ov/pelmora/<project-id>_bz.sig    with --sign-key: the Ed25519 signature
                                               of the profile, the publication time and
                                               the list's MD5
Launchers read the first four fields of a line; the fifth is the file's size unpacked.
With --chunks a sixth field follows, the id of the file's chunk index (see below).
Launchers built with a public key (PELMORA_UPDATE_PUBLIC_KEY) fetch the .sig after the
.hash and update only when it holds, names the profile and the .hash, and was published
no earlier than the newest they accepted.

A client folder with a path the list cannot carry is refused and nothing is written;
every such path is named. That is a path with ";", a line break, white space at its
ends or bytes that are not UTF-8, and any path launchers refuse, since one such line
makes them refuse the whole list: a name that Windows reads as something else (a
device such as CON, NUL, COM1 or LPT1 with any extension, a name ending in a dot or a
space, or holding < > : " | ? * or a control character). So is a symbolic link to a
folder (the list names files only; a link to a file is published as a copy), and a
client whose list would be longer than launchers accept (32 MiB).

When the web root already serves the project, files whose content is unchanged keep
their served stream (after checking that it still hashes to what the served list says);
only the others are compressed. The last line says how many were reused and packed.

In place, streams are written first, then the .list, then the .hash, then the .sig, and
files the new list no longer names are removed last. A launcher updating meanwhile can still meet a
new stream under the old list; to switch a live server without that, stage:

  --stage DIR    leave <web-root> as it is and write a complete new web root into DIR
                 (new or empty, beside the web root, on its file system): the other
                 files of the web root and the unchanged streams are hard-linked, the
                 rest is written anew. Then switch the served root to DIR in one step
                 (see docs/OPERATING.md).

  --sign-key FILE
                 sign with the secret key in FILE (made by keygen). Without it a
                 signature of an earlier publication is removed.
  --jobs N       files compressed or checked at a time (default: the number of cores)
  --level 1-9    bzip2 block size; 9 (the default) gives the smallest streams
  --chunks       also publish each file as content-defined chunks (16 to 256 KiB,
                 64 KiB on average), each one zstd frame, so that launchers that
                 read the sixth field fetch only the chunks they lack, with ranged
                 requests, and install at disk speed:
                   <web-root>/ov/pelmora/<project-id>_bz.chunks/<index id>.idx
                                 the chunk index of one file
                   <web-root>/ov/pelmora/<project-id>_bz.chunks/<pack id>.pack
                                 chunks of many files, up to 64 MiB a pack
                 The streams are written as without it (older launchers need them).
                 Chunks that served indexes name are not packed again: a new release
                 adds packs of its new chunks only; staged, the packs still used are
                 hard-linked. Cost: the packs take about the zstd size of the whole
                 client beside the streams (a 483 MiB client: 229 MB of packs beside
                 276 MB of streams), a pack stays whole while any index of the list
                 uses a chunk of it, and publishing takes up to half again as much
                 processor time.
  --chunk-level 1-22
                 zstd level of the chunks (default %1): publishing once and
                 downloading many times, the smaller packs are worth the time
  --progress-every SECONDS
                 into a pipe or a log, a progress line this often (default 5; 0: none).
                 On a terminal one line is redrawn in place instead.

hold writes into the --stage folder a copy of the web root (hard links) in which the
project's list is empty. Served for a while between the old and the new release, it
lets launchers that are updating finish on the old streams, while those that start
meanwhile find nothing to fetch and keep their client (see docs/OPERATING.md).

verify reads a served profile from a web root on this computer or from an update
server over HTTP (the addresses launchers ask for) and checks that the .hash matches
the .list, every line is well formed and names a path launchers accept, and every
stream is there, has the listed size
and packed MD5, is one complete bzip2 stream and unpacks to the listed file MD5 and
size. Where a line names a chunk index, the index is there and its head hashes to the
id, its parts read, and its chunks, read from their packs, decode and hash to their
hashes and rebuild the file to the listed MD5 and size. It prints each problem and exits with 1 if there is any. Files in the profile
folder that the list does not name are mentioned, not counted as problems.
  --public-key KEY
                 also check the .sig as launchers built with KEY do: KEY is the
                 public key's 64 hex digits or a file holding them.

keygen makes an Ed25519 key pair: the secret key into a new file that only you can
read (an existing file is never replaced), the public key into the second file if one
is named, and onto standard output in the form PELMORA_UPDATE_PUBLIC_KEY takes. Keep
the secret key off the web server and out of version control (docs/OPERATING.md).

Examples:
  pelmora-publish client/ /srv/pelmora/www 10
  pelmora-publish --jobs 2 --level 9 client/ /srv/pelmora/www 10 2>publish.log
  pelmora-publish --stage /srv/pelmora/releases/2026-12-16 client/ /srv/pelmora/current 10
  pelmora-publish verify /srv/pelmora/releases/2026-12-16 10
  pelmora-publish --chunks --jobs 2 client/ /srv/pelmora/www 10
  pelmora-publish hold --stage /srv/pelmora/releases/hold /srv/pelmora/current 10
  pelmora-publish verify https://update.example.com/ 10
  pelmora-publish keygen ~/.pelmora/update.key update.pub
  pelmora-publish --sign-key ~/.pelmora/update.key client/ /srv/pelmora/www 10
  pelmora-publish verify --public-key update.pub https://update.example.com/ 10
)";

// Returns the exit status 1 so that a caller can print and leave in one statement. verify() is the
// exception: it drops the value because its summary still has to follow.
int fail(const QStringList &messages)
{
    QTextStream err(stderr);
    for (const QString &message : messages)
        err << "pelmora-publish: " << message << '\n';
    err.flush();
    return 1;
}

// Gives exit status 2, which tells a script that the command line was wrong and not the client or
// the server. Callers leave the problem out when only the number of arguments is off, since the
// usage lines already show what belongs there.
int usage(const QString &problem = QString())
{
    QTextStream err(stderr);
    if (!problem.isEmpty())
        err << "pelmora-publish: " << problem << '\n';
    err << usageText << "\n(pelmora-publish --help explains)" << Qt::endl;
    return 2;
}

// Leaves the exit status alone: callers print warnings first and then decide between success and
// fail(), so warnings appear in both cases.
void warn(const QStringList &warnings)
{
    QTextStream err(stderr);
    for (const QString &warning : warnings)
        err << "pelmora-publish: warning: " << warning << '\n';
    err.flush();
}

// A whole number in [low, high] from the option's text, or 0.
int numberInRange(const QString &text, int low, int high)
{
    // toInt clears ok for empty text, trailing letters and numbers too large for an int. With the
    // range 1 to 256, "8" gives 8, while "300", "4x" and "" give 0. As 0 is the failure value, low
    // must be at least 1.
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok && value >= low && value <= high ? value : 0;
}

// These defaults hold when the options are absent. The limit of 256 is applied to a --jobs value
// only, not to the core count taken here. progressMs is in milliseconds although the option takes
// seconds, and its default has to agree with the 5 named in the help text.
struct Common {
    int jobs = QThread::idealThreadCount();
    int progressMs = 5000;
};

// Reads the options both commands share; an empty text when they are fine.
QString readCommon(const QCommandLineParser &parser, const QCommandLineOption &jobsOption,
                   const QCommandLineOption &progressOption, Common &common)
{
    // The number is stored and tested in one step, so a refused value leaves jobs at 0. That is
    // harmless only because main stops at the returned text before it uses common.
    if (parser.isSet(jobsOption) && !(common.jobs = numberInRange(parser.value(jobsOption), 1, 256)))
        return QStringLiteral("--jobs takes a whole number from 1 to 256");
    if (parser.isSet(progressOption)) {
        bool ok = false;
        const double seconds = parser.value(progressOption).toDouble(&ok);
        if (!ok || !std::isfinite(seconds) || seconds < 0 || seconds > 86400)
            return QStringLiteral("--progress-every takes a number of seconds from 0 to 86400");
        // Fractions are allowed: 1.5 becomes 1500 ms. Anything below half a millisecond rounds to
        // 0, which is the same as asking for no progress lines.
        common.progressMs = int(std::lround(seconds * 1000));
    }
    return {};
}

// Picks where the profile is read from, lets a Verifier go through it and turns the outcome into
// the exit status: 2 for a wrong argument count or an unusable public key, 1 for a bad project id
// or any problem found, 0 otherwise.
int verify(const QStringList &positional, const Common &common, const QString &publicKeyText)
{
    if (positional.size() != 2)
        return usage();
    const QString &where = positional[0];
    const QString &projectId = positional[1];
    const QString idProblem = Publisher::projectIdProblem(projectId);
    if (!idProblem.isEmpty())
        return fail({idProblem});
    const QUrl url(where, QUrl::StrictMode);
    const bool overHttp = url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
    // Declared before the verifier, which keeps a reference to it: locals are destroyed in reverse
    // order, so the source outlives its user.
    std::unique_ptr<ServedSource> source;
    if (overHttp)
        source = std::make_unique<HttpSource>(url);
    else
        source = std::make_unique<FolderSource>(where);
    Verifier verifier(*source, projectId, common.jobs, common.progressMs);
    // Without --public-key the parser hands over an empty text; no check is set then, and the run
    // says nothing about the signature.
    if (!publicKeyText.isEmpty()) {
        QByteArray publicKey;
        QString problem;
        // A key that cannot be read counts as a command line error, status 2, and ends the command
        // before run() starts.
        if (!ProfileSignature::readPublicKey(publicKeyText, publicKey, problem))
            return usage(problem);
        // Has to come before run(), which does all the checking. The verifier takes ownership of
        // the check.
        verifier.setSignatureCheck(std::make_unique<Ed25519Check>(publicKey));
    }
    const bool clean = verifier.run();
    // Notes are shown even when problems follow, and they do not change the exit status.
    warn(verifier.notes());
    // The status from fail() is dropped on purpose: the summary below is due for a failed run too,
    // and the return at the end works out the status itself.
    if (!clean)
        fail(verifier.problems());
    QTextStream(stdout) << verifier.summary() << Qt::endl;
    return clean ? 0 : 1;
}

// The secret key of --sign-key, or an empty one without it. False after a message.
bool readSigningKey(const QCommandLineParser &parser, const QCommandLineOption &option, QByteArray &secretKey)
{
    // The key stays as the caller made it, that is empty, and an empty key is what the Publisher
    // then receives for an unsigned publication.
    if (!parser.isSet(option))
        return true;
    QString problem;
    if (!ProfileSignature::readSecretKey(parser.value(option), secretKey, problem)) {
        // The message is printed here, so main only has to return 1 and must not report the
        // failure again.
        fail({problem});
        return false;
    }
    // Lets the operator compare the key with the one the launchers were built with before the new
    // signature is served. It goes to stderr so that stdout carries only the results.
    QTextStream(stderr) << "pelmora-publish: signing with public key "
                        << ProfileSignature::publicKeyOf(secretKey).toHex() << Qt::endl;
    return true;
}

int keygen(const QStringList &positional)
{
    if (positional.isEmpty() || positional.size() > 2)
        return usage();
    QByteArray publicKeyHex;
    QString problem;
    // value(1) gives an empty name when no public key file was asked for, where positional[1]
    // would be out of range.
    if (!ProfileSignature::generate(positional[0], positional.value(1), publicKeyHex, problem))
        return fail({problem});
    // The key stands alone on stdout, without a prefix, so a build script can capture it as it is.
    QTextStream(stdout) << publicKeyHex << Qt::endl;
    return 0;
}

int hold(const QStringList &positional, const QString &stage, const QByteArray &secretKey)
{
    // A missing stage is reported by name even if the argument count is wrong too; a wrong count
    // alone gets the plain usage lines. The positional arguments may be indexed only after this
    // test.
    if (positional.size() != 2 || stage.isEmpty())
        return usage(stage.isEmpty() ? QStringLiteral("hold needs --stage DIR") : QString());
    const QString idProblem = Publisher::projectIdProblem(positional[1]);
    if (!idProblem.isEmpty())
        return fail({idProblem});
    // 9 and 1 fill the places where publishing passes its level and jobs; hold has no --level
    // option to take one from.
    Publisher publisher(positional[0], positional[1], 9, 1);
    // The stage and the key have to be set before hold(), which does the work with them.
    publisher.setStage(stage);
    publisher.setSigningKey(secretKey);
    const bool held = publisher.hold();
    warn(publisher.warnings());
    if (!held)
        return fail(publisher.errors());
    QTextStream(stdout) << QStringLiteral("%1: the served streams with an empty list").arg(publisher.profilePath())
                        << Qt::endl;
    return 0;
}

} // namespace

// The first argument chooses the command, the command chooses which options exist, and then
// control goes to keygen(), verify() or hold(), or stays here to publish. Each step returns on
// failure, so the command line has been checked in full before a Publisher is made for publishing.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments();
    // value(1) is empty when there are no arguments, which means publishing and ends in the usage
    // lines. Only this position counts: after "--jobs 2" the word verify is an ordinary argument,
    // and a client folder called "verify" has to be given as "./verify".
    const QString command = arguments.value(1);
    const bool verifying = command == QLatin1String("verify");
    const bool holding = command == QLatin1String("hold");
    const bool generating = command == QLatin1String("keygen");
    // Without this the command word would be the first positional argument and shift the others by
    // one. The program name at index 0 has to stay, because parse() skips the first entry.
    if (verifying || holding || generating)
        arguments.removeAt(1);

    QCommandLineParser parser;
    const QCommandLineOption jobsOption(QStringLiteral("jobs"), QString(), QStringLiteral("N"));
    const QCommandLineOption levelOption(QStringLiteral("level"), QString(), QStringLiteral("1-9"));
    const QCommandLineOption chunksOption(QStringLiteral("chunks"));
    const QCommandLineOption chunkLevelOption(QStringLiteral("chunk-level"), QString(), QStringLiteral("1-22"));
    const QCommandLineOption stageOption(QStringLiteral("stage"), QString(), QStringLiteral("DIR"));
    const QCommandLineOption progressOption(QStringLiteral("progress-every"), QString(), QStringLiteral("SECONDS"));
    const QCommandLineOption signKeyOption(QStringLiteral("sign-key"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption publicKeyOption(QStringLiteral("public-key"), QString(), QStringLiteral("KEY"));
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    parser.addOption(helpOption);
    // Options are registered per command so that a misplaced one is an error instead of being
    // ignored: "verify --level 9" fails in parse() as an unknown option. keygen knows --help
    // alone.
    if (!generating)
        parser.addOptions({jobsOption, progressOption});
    if (verifying)
        parser.addOption(publicKeyOption);
    if (!verifying && !generating)
        parser.addOptions({stageOption, signKeyOption});
    if (!verifying && !holding && !generating)
        parser.addOptions({levelOption, chunksOption, chunkLevelOption});
    // parse() is used and not process(), which would print its own message and exit with status 1;
    // this way a bad option gets the usage lines and status 2.
    if (!parser.parse(arguments))
        return usage(parser.errorText());
    // Comes before the checks on values and argument counts, so --help works alone, but after
    // parse(), so an unknown option beside it is still reported.
    if (parser.isSet(helpOption)) {
        QTextStream(stdout) << usageText << '\n' << QString::fromUtf8(helpText).arg(ChunkCodec::defaultLevel);
        return 0;
    }
    Common common;
    // keygen has neither shared option registered, and asking the parser about an unregistered
    // option makes Qt print a warning.
    const QString optionProblem = generating ? QString() : readCommon(parser, jobsOption, progressOption, common);
    if (!optionProblem.isEmpty())
        return usage(optionProblem);
    const QStringList positional = parser.positionalArguments();
    if (generating)
        return keygen(positional);
    // Leaves before the signing key is read, since --sign-key is not registered for verify.
    if (verifying)
        return verify(positional, common, parser.value(publicKeyOption));
    QByteArray secretKey;
    // Read once for both hold and publishing. A bad key stops the program here, before either has
    // begun to write.
    if (!readSigningKey(parser, signKeyOption, secretKey))
        return 1;
    if (holding)
        return hold(positional, parser.value(stageOption), secretKey);
    // The indexing of positional further down relies on there being exactly three.
    if (positional.size() != 3)
        return usage();

    int level = 9; // the smallest streams; publishing is rare, downloads are many
    // The assignment runs only when the option is set, so 9 stays otherwise. A refused value
    // becomes 0, which makes the condition true and ends in usage().
    if (parser.isSet(levelOption) && !(level = numberInRange(parser.value(levelOption), 1, 9)))
        return usage(QStringLiteral("--level takes a whole number from 1 to 9"));
    // One number carries both the choice and the level to setChunks(): it stays 0 unless --chunks
    // is given.
    int chunkLevel = 0;
    // Refused instead of ignored, so that nobody who forgets --chunks believes that chunks were
    // published.
    if (parser.isSet(chunkLevelOption) && !parser.isSet(chunksOption))
        return usage(QStringLiteral("--chunk-level goes with --chunks"));
    if (parser.isSet(chunksOption)) {
        chunkLevel = ChunkCodec::defaultLevel;
        // The test and its message take their bounds from ChunkCodec, but the usage and help texts
        // spell out 1-22 and have to be changed along with it. minLevel must not fall below 1,
        // because numberInRange() uses 0 for failure.
        if (parser.isSet(chunkLevelOption) &&
            !(chunkLevel = numberInRange(parser.value(chunkLevelOption), ChunkCodec::minLevel, ChunkCodec::maxLevel)))
            return usage(QStringLiteral("--chunk-level takes a whole number from %1 to %2")
                             .arg(ChunkCodec::minLevel)
                             .arg(ChunkCodec::maxLevel));
    }
    // An empty value, as a shell passes for "$DIR" when the variable is unset, still counts as
    // set, so it needs its own test. Otherwise a run meant to be staged would go on without a
    // folder name.
    if (parser.isSet(stageOption) && parser.value(stageOption).isEmpty())
        return usage(QStringLiteral("--stage takes a folder"));

    const QString &clientPath = positional[0];
    const QString &webRoot = positional[1];
    const QString &projectId = positional[2];
    // The id becomes part of the served file and folder names, so it is checked before the client
    // folder is scanned.
    const QString idProblem = Publisher::projectIdProblem(projectId);
    if (!idProblem.isEmpty())
        return fail({idProblem});

    // Started before the scan, so the seconds in the last line cover reading the client folder as
    // well as publishing.
    QElapsedTimer clock;
    clock.start();
    ClientFolder client(clientPath);
    // files() and warnings() are used only after a successful scan. A refused client ends here,
    // before a Publisher exists, and so leaves the web root untouched.
    if (!client.scan())
        return fail(client.errors());
    QStringList warnings = client.warnings();
    // An empty folder is allowed, but it is more often a mistyped path than a wish, so it gets a
    // warning ahead of the work.
    if (client.files().isEmpty())
        warnings << QStringLiteral("%1 holds no files: publishing an empty list").arg(clientPath);
    warn(warnings);

    // Everything set on the publisher has to be in place before publish(). Without --stage,
    // setStage() is not called and the web root is written in place.
    Publisher publisher(webRoot, projectId, level, common.jobs);
    publisher.setProgressInterval(common.progressMs);
    publisher.setSigningKey(secretKey);
    publisher.setChunks(chunkLevel);
    if (parser.isSet(stageOption))
        publisher.setStage(parser.value(stageOption));
    const bool published = publisher.publish(client);
    // Printed before the result is looked at, so a failed run shows its warnings ahead of its
    // errors.
    warn(publisher.warnings());
    if (!published)
        return fail(publisher.errors());
    // Comes before the counts because the help promises those as the last line. Without a chunk
    // summary no blank line is printed.
    if (!publisher.chunkSummary().isEmpty())
        QTextStream(stdout) << publisher.chunkSummary() << Qt::endl;
    // arg() fills the lowest remaining number each time, so the calls must stand in the order of
    // the placeholders. The time is turned from milliseconds into seconds with two decimals: 2500
    // becomes "2.50".
    QTextStream(stdout) << QStringLiteral("%1: %2 files, %3 bytes in, %4 bytes out, %5 s; %6 reused, %7 packed")
                               .arg(publisher.profilePath())
                               .arg(publisher.fileCount())
                               .arg(publisher.bytesIn())
                               .arg(publisher.bytesOut())
                               .arg(clock.elapsed() / 1000.0, 0, 'f', 2)
                               .arg(publisher.reusedCount())
                               .arg(publisher.packedCount())
                        << Qt::endl;
    return 0;
}
