// pelmora-dat: packs a game project's artwork for the login window into "pelmora.dat",
// a ZIP archive holding exactly "art.png" and "logo.png".
//
//   pelmora-dat <art.png> <logo.png> <out/pelmora.dat>

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QSaveFile>
#include <QTextStream>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

namespace {

constexpr char usage[] = "usage: pelmora-dat <art.png> <logo.png> <out/pelmora.dat>";
constexpr char help[] =
    "Packs a game project's login-window artwork into the archive the launcher reads\n"
    "beside itself: a ZIP holding exactly \"art.png\" (drawn with its top-left corner at\n"
    "(322, 0) of the 572 x 450 window, 250 pixels wide) and \"logo.png\" (drawn at\n"
    "(53, 73), about 220 x 80). Both must be PNG pictures; transparency is kept.\n"
    "The archive appears under its name only once it is complete.\n"
    "\n"
    "Example:\n"
    "  pelmora-dat artwork/art.png artwork/logo.png client/pelmora.dat\n";

// Returns the exit code 1, so a caller can report and leave in one statement; wrong usage exits
// with 2 instead.
int fail(const QString &message)
{
    QTextStream(stderr) << "pelmora-dat: " << message << Qt::endl;
    return 1;
}

// The picture's bytes as they are on disk, once they are known to be a readable PNG.
bool readPng(const QString &path, QByteArray &bytes, QString &error)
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
    bytes = file.readAll();
    QBuffer buffer(&bytes);
    QImageReader reader(&buffer);
    // The reader has a buffer and no file name, so the format comes from the content: a JPEG
    // renamed to art.png is refused here.
    if (reader.format() != "png") {
        error = QStringLiteral("%1: not a PNG picture").arg(path);
        return false;
    }
    // Decoded only as a test, since a good signature may precede damaged data. The decoded image
    // is dropped and the bytes from disk are what gets packed, so nothing is encoded anew.
    if (reader.read().isNull()) {
        error = QStringLiteral("%1: not a readable PNG picture: %2").arg(path, reader.errorString());
        return false;
    }
    return true;
}

bool addEntry(QuaZip &zip, const QString &name, const QByteArray &content)
{
    QuaZipFile entry(&zip);
    if (!entry.open(QIODevice::WriteOnly, QuaZipNewInfo(name)))
        return false;
    // The result is kept instead of returned at once, so that the entry is closed after a short
    // write too. Closing finishes the entry and can itself fail, hence the ZIP error is read after
    // it.
    const bool written = entry.write(content) == content.size();
    entry.close();
    return written && entry.getZipError() == ZIP_OK;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 1 && (args.first() == QLatin1String("--help") || args.first() == QLatin1String("-h"))) {
        QTextStream(stdout) << usage << "\n\n" << help;
        return 0;
    }
    if (args.size() != 3) {
        QTextStream(stderr) << usage << "\n(pelmora-dat --help explains)" << Qt::endl;
        return 2;
    }

    // In the order of the arguments: the first picture becomes art.png and the second logo.png,
    // whatever their files are called.
    const QString entryNames[] = {QStringLiteral("art.png"), QStringLiteral("logo.png")};
    QByteArray pictures[2];
    QString error;
    // Both pictures are checked before the archive is begun, so a bad logo leaves an existing
    // output file as it was.
    for (int i = 0; i < 2; ++i)
        if (!readPng(args.at(i), pictures[i], error))
            return fail(error);

    // The archive is built in memory (two pictures) and written in one go.
    QByteArray archive;
    {
        QBuffer buffer(&archive);
        QuaZip zip(&buffer);
        if (!zip.open(QuaZip::mdCreate))
            return fail(QStringLiteral("cannot start the archive (ZIP error %1)").arg(zip.getZipError()));
        for (int i = 0; i < 2; ++i)
            if (!addEntry(zip, entryNames[i], pictures[i]))
                return fail(QStringLiteral("cannot add %1 to the archive").arg(entryNames[i]));
        // Closing writes the ZIP's central directory, without which the archive cannot be read;
        // its error shows only afterwards. The block then ends the zip before the buffer it writes
        // to, and both before `archive` is used.
        zip.close();
        if (zip.getZipError() != ZIP_OK)
            return fail(QStringLiteral("cannot finish the archive (ZIP error %1)").arg(zip.getZipError()));
    }

    const QString out = args.at(2);
    QSaveFile file(out);
    // QSaveFile writes to a temporary file and commit() puts it in place. After a failed or short
    // write the chain stops before commit(), so the old file under that name stays.
    if (!file.open(QIODevice::WriteOnly) || file.write(archive) != archive.size() || !file.commit())
        return fail(QStringLiteral("%1: cannot write: %2").arg(out, file.errorString()));
    QTextStream(stdout) << out << Qt::endl;
    return 0;
}
