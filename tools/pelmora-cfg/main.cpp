// pelmora-cfg: packs an INI text into the launcher's "pelmora.cfg" and shows one.
//
//   pelmora-cfg pack game.ini pelmora.cfg
//   pelmora-cfg show pelmora.cfg
//
// The file is the INI text compressed with qCompress (a 4-byte big-endian length,
// then a zlib stream), which is what the launcher reads.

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

int usage()
{
    QTextStream(stderr) << "usage: pelmora-cfg pack <game.ini> <pelmora.cfg>\n"
                           "       pelmora-cfg show <pelmora.cfg>"
                        << Qt::endl;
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
    if (args.size() == 3 && args[0] == QLatin1String("pack"))
        return pack(args[1], args[2]);
    if (args.size() == 2 && args[0] == QLatin1String("show"))
        return show(args[1]);
    return usage();
}
