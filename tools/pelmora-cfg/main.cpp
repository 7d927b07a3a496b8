// pelmora-cfg: packs an INI text into the launcher's "pelmora.cfg" and shows one.
//
//   pelmora-cfg pack game.ini pelmora.cfg
//   pelmora-cfg show pelmora.cfg
//   pelmora-cfg --help
//
// The file is the INI text compressed with qCompress (a 4-byte big-endian length,
// then a zlib stream), which is what the launcher reads.

#include "platform/BinaryOutput.h"

#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <QTextStream>

namespace {

int fail(const QString &message)
{
    QTextStream(stderr) << "pelmora-cfg: " << message << Qt::endl;
    return 1;
}

constexpr char usageText[] = "usage: pelmora-cfg pack <game.ini> <pelmora.cfg>\n"
                             "       pelmora-cfg show <pelmora.cfg>\n"
                             "       pelmora-cfg --help";

constexpr char helpText[] = R"(
pack  packs the INI text of a game project into the configuration file the launcher
      reads beside itself: the text compressed as Qt's qCompress does (a 4-byte
      big-endian length, then a zlib stream). The file appears whole or not at all.
show  prints the INI text of a packed configuration file.

The INI text has the section [game]: projectId (the update profile is projectId
followed by "_bz"), launcher (the game launcher's file name), link_register (the
registration page) and file_list (the game files fingerprinted after sign-in, comma
separated).

Examples:
  pelmora-cfg pack scripts/demo-game.ini client/pelmora.cfg
  pelmora-cfg show client/pelmora.cfg
  pelmora-cfg show client/pelmora.cfg | grep projectId
)";

int usage()
{
    QTextStream(stderr) << usageText << "\n(pelmora-cfg --help explains)" << Qt::endl;
    return 2;
}

bool readFile(const QString &path, QByteArray &contents, QString &error)
{
    QFile file(path);
    if (!file.exists()) {
        error = QStringLiteral("%1: no such file").arg(path);
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("%1: cannot read: %2").arg(path, file.errorString());
        return false;
    }
    contents = file.readAll();
    return true;
}

int pack(const QString &iniPath, const QString &cfgPath)
{
    QByteArray text;
    QString error;
    if (!readFile(iniPath, text, error))
        return fail(error);
    if (text.trimmed().isEmpty())
        return fail(QStringLiteral("%1: empty INI text").arg(iniPath));
    // All or nothing: a failed write must not leave a half file the launcher would reject.
    QSaveFile out(cfgPath);
    if (!out.open(QIODevice::WriteOnly))
        return fail(QStringLiteral("%1: cannot write: %2").arg(cfgPath, out.errorString()));
    out.write(qCompress(text));
    if (!out.commit())
        return fail(QStringLiteral("%1: cannot write: %2").arg(cfgPath, out.errorString()));
    return 0;
}

int show(const QString &cfgPath)
{
    QByteArray packed;
    QString error;
    if (!readFile(cfgPath, packed, error))
        return fail(error);
    const QByteArray text = qUncompress(packed);
    if (text.isEmpty())
        return fail(QStringLiteral("%1: not a packed configuration (corrupt, empty or plain text)").arg(cfgPath));
    // The configuration's bytes as packed, so that what is shown packs back to the same.
    BinaryOutput::makeBinary(stdout);
    QFile out;
    out.open(stdout, QIODevice::WriteOnly);
    out.write(text);
    if (!text.endsWith('\n'))
        out.write("\n");
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // qUncompress complains on stderr about every damaged stream; our own message says it better.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 1 && (args[0] == QLatin1String("--help") || args[0] == QLatin1String("-h"))) {
        QTextStream(stdout) << usageText << '\n' << helpText;
        return 0;
    }
    if (args.size() == 3 && args[0] == QLatin1String("pack"))
        return pack(args[1], args[2]);
    if (args.size() == 2 && args[0] == QLatin1String("show"))
        return show(args[1]);
    return usage();
}
