// pelmora-publish: lays out a game client as an update server serves it.
//
//   pelmora-publish [--jobs N] [--level 1-9] <client-folder> <web-root> <project-id>
//
// writes <web-root>/ov/pelmora/<project-id>_bz.list, .hash and the folder
// <project-id>_bz with one bzip2 stream per client file (see Publisher.h), ready for
// any static web server. Publishing again over the same web root replaces the
// profile: changed files are rewritten, files gone from the client are removed.
//
// Exit status: 0 done, 1 failure (message on stderr), 2 bad command line.

#include "ClientFolder.h"
#include "Publisher.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>
#include <QThread>

namespace {

constexpr char usageText[] =
    "usage: pelmora-publish [--jobs N] [--level 1-9] <client-folder> <web-root> <project-id>";

int fail(const QStringList &messages)
{
    QTextStream err(stderr);
    for (const QString &message : messages)
        err << "pelmora-publish: " << message << '\n';
    err.flush();
    return 1;
}

int usage(const QString &problem = QString())
{
    QTextStream err(stderr);
    if (!problem.isEmpty())
        err << "pelmora-publish: " << problem << '\n';
    err << usageText << Qt::endl;
    return 2;
}

// A whole number in [low, high] from the option's text, or 0.
int number(const QString &text, int low, int high)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok && value >= low && value <= high ? value : 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption jobsOption(QStringLiteral("jobs"), QString(), QStringLiteral("N"));
    const QCommandLineOption levelOption(QStringLiteral("level"), QString(), QStringLiteral("1-9"));
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    parser.addOptions({jobsOption, levelOption, helpOption});
    if (!parser.parse(app.arguments()))
        return usage(parser.errorText());
    if (parser.isSet(helpOption)) {
        QTextStream(stdout) << usageText << Qt::endl;
        return 0;
    }
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 3)
        return usage();

    int jobs = QThread::idealThreadCount();
    if (parser.isSet(jobsOption) && !(jobs = number(parser.value(jobsOption), 1, 256)))
        return usage(QStringLiteral("--jobs takes a whole number from 1 to 256"));
    int level = 9; // the smallest streams; publishing is rare, downloads are many
    if (parser.isSet(levelOption) && !(level = number(parser.value(levelOption), 1, 9)))
        return usage(QStringLiteral("--level takes a whole number from 1 to 9"));

    const QString &clientPath = positional[0];
    const QString &webRoot = positional[1];
    const QString &projectId = positional[2];
    const QString idProblem = Publisher::projectIdProblem(projectId);
    if (!idProblem.isEmpty())
        return fail({idProblem});

    QElapsedTimer clock;
    clock.start();
    ClientFolder client(clientPath);
    if (!client.scan())
        return fail(client.errors());
    QStringList warnings = client.warnings();
    if (client.files().isEmpty())
        warnings << QStringLiteral("%1 holds no files: publishing an empty list").arg(clientPath);
    for (const QString &warning : qAsConst(warnings))
        QTextStream(stderr) << "pelmora-publish: warning: " << warning << Qt::endl;

    Publisher publisher(webRoot, projectId, level, jobs);
    if (!publisher.publish(client))
        return fail(publisher.errors());
    QTextStream(stdout) << QStringLiteral("%1: %2 files, %3 bytes in, %4 bytes out, %5 s")
                               .arg(publisher.profilePath())
                               .arg(publisher.fileCount())
                               .arg(publisher.bytesIn())
                               .arg(publisher.bytesOut())
                               .arg(clock.elapsed() / 1000.0, 0, 'f', 2)
                        << Qt::endl;
    return 0;
}
