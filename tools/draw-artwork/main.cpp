// draw-artwork: draws the launcher's pictures and the sample game's artwork.
//
//   draw-artwork [resources-folder [game-artwork-folder]]
//   draw-artwork --preview <folder>
//   draw-artwork --help
//
// The first form writes the launcher's pictures (default: the source tree's resources/)
// and the sample game's art.png and logo.png (default: tools/sample-game/artwork/).
// The second writes mock-ups of the windows built from freshly drawn pictures, for
// judging them together; nothing of it is used by the launcher.
//
// Only the sizes and the transparency are fixed by the windows that use the pictures;
// the rest is the product's look and can change here freely. Text is set in DejaVu Sans
// and DejaVu Serif (Debian: fonts-dejavu-core), and the program refuses to draw with a
// stand-in font. loader.gif is encoded by ImageMagick (Debian: imagemagick).
//
// Every launcher picture is drawn twice: at its window's size, and at twice that as
// "<name>@2x.<suffix>", which Qt picks on screens of twice the density (a 200 % laptop
// screen) instead of blowing up the small one. The program icon has a size of its own
// for every use, and the sample game's artwork is the game's, drawn once.

#include "AppIcon.h"
#include "LoaderAnimation.h"
#include "LoginArt.h"
#include "Paint.h"
#include "Palette.h"
#include "Preview.h"
#include "SampleGameArt.h"
#include "SplashArt.h"

#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QSaveFile>
#include <QTextStream>

#include <cstdio>
#include <cstring>

namespace {

constexpr char usage[] = "usage: draw-artwork [resources-folder [game-artwork-folder]]\n"
                         "       draw-artwork --preview <folder>\n"
                         "       draw-artwork --help";

constexpr char help[] = R"(
Draws the launcher's pictures (splash and login window artwork and loader.gif, each also
at twice its size as <name>@2x.png and loader@2x.gif for screens of 200 %; the program
icon in every size and as pelmora.ico) into the resources folder (default: the source tree's resources/) and the sample game's art.png
and logo.png into the game artwork folder (default: tools/sample-game/artwork/),
printing each file it writes. With --preview it writes mock-ups of the windows built
from freshly drawn pictures into <folder> instead, for judging them together.

It needs the fonts DejaVu Sans and DejaVu Serif (Debian: fonts-dejavu-core) and
ImageMagick's convert for loader.gif and pelmora.ico (Debian: imagemagick); no display is needed.

Examples:
  draw-artwork
  draw-artwork /tmp/resources /tmp/game-artwork
  draw-artwork --preview /tmp/preview
)";

int fail(const QString &message)
{
    QTextStream(stderr) << "draw-artwork: " << message << Qt::endl;
    return 1;
}

// A substituted font would silently change every picture.
bool fontInstalled(const QFontDatabase &fonts, const char *family)
{
    const QString name = QLatin1String(family);
    return fonts.families().contains(name) && fonts.styles(name).contains(QStringLiteral("Bold")) &&
           QFontInfo(Paint::textFont(family, 27, QFont::Bold, 0)).family() == name;
}

// Qt's name for the twin of `name` at `scale`: "splash.png" -> "splash@2x.png".
QString scaledName(const QString &name, int scale)
{
    if (scale == 1)
        return name;
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return name.left(dot) + QStringLiteral("@%1x").arg(scale) + name.mid(dot);
}

std::vector<Picture> drawLauncher(int scale)
{
    Paint::setScale(scale);
    std::vector<Picture> launcher = SplashArt::draw();
    for (Picture &picture : LoginArt::draw())
        launcher.push_back(std::move(picture));
    for (Picture &picture : launcher)
        picture.name = scaledName(picture.name, scale);
    Paint::setScale(1);
    return launcher;
}

bool writeLoader(const QDir &folder, int scale, QString &error)
{
    const QString path = folder.filePath(scaledName(QStringLiteral("loader.gif"), scale));
    Paint::setScale(scale);
    const bool written = LoaderAnimation::write(path, error);
    Paint::setScale(1);
    if (written)
        QTextStream(stdout) << path << Qt::endl;
    return written;
}

bool writeAll(const std::vector<Picture> &pictures, const QDir &folder, QString &error)
{
    for (const Picture &picture : pictures) {
        const QString path = folder.filePath(picture.name);
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || !picture.image.save(&file, "PNG") || !file.commit()) {
            error = QStringLiteral("%1: cannot write: %2").arg(path, file.errorString());
            return false;
        }
        QTextStream(stdout) << path << Qt::endl;
    }
    return true;
}

QDir existingFolder(const QString &path, QString &error)
{
    const QDir folder(path);
    if (!folder.exists())
        error = QStringLiteral("%1: no such folder").arg(path);
    return folder;
}

} // namespace

int main(int argc, char *argv[])
{
    // Answered before any of Qt's graphics start up: asking for help needs none.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage, stdout);
        std::fputs("\n", stdout);
        std::fputs(help, stdout);
        return 0;
    }
    // Drawing needs fonts but no screen; the same pixels come out with or without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    const QStringList args = app.arguments().mid(1);
    const bool preview = !args.isEmpty() && args.first() == QLatin1String("--preview");
    if ((preview && args.size() != 2) || (!preview && args.size() > 2) ||
        (!preview && !args.isEmpty() && args.first().startsWith(QLatin1Char('-')))) {
        QTextStream(stderr) << usage << Qt::endl;
        return 2;
    }

    const QFontDatabase fonts;
    for (const char *family : {Palette::sansFamily, Palette::serifFamily})
        if (!fontInstalled(fonts, family))
            return fail(QStringLiteral("the font \"%1\" (regular and bold) is not installed; on Debian: "
                                       "apt-get install fonts-dejavu-core")
                            .arg(QLatin1String(family)));

    const std::vector<Picture> launcher = drawLauncher(1);
    const std::vector<Picture> icon = AppIcon::draw();
    const std::vector<Picture> game = SampleGameArt::draw();

    QString error;
    if (preview) {
        const QDir folder = existingFolder(args.at(1), error);
        if (!error.isEmpty() ||
            !writeAll(Preview::compose(launcher, game, LoaderAnimation::frames().front()), folder, error))
            return fail(error);
        return 0;
    }

    const QDir resources = existingFolder(args.value(0, QStringLiteral(PELMORA_RESOURCES_DIR)), error);
    const QDir gameArtwork = error.isEmpty()
                                 ? existingFolder(args.value(1, QStringLiteral(PELMORA_SAMPLE_ARTWORK_DIR)), error)
                                 : QDir();
    if (!error.isEmpty() || !writeAll(launcher, resources, error) || !writeAll(drawLauncher(2), resources, error) ||
        !writeAll(icon, resources, error) || !writeAll(game, gameArtwork, error))
        return fail(error);
    const QString iconFile = resources.filePath(QStringLiteral("pelmora.ico"));
    if (!AppIcon::writeIco(icon, iconFile, error))
        return fail(error);
    QTextStream(stdout) << iconFile << Qt::endl;
    for (int scale : {1, 2})
        if (!writeLoader(resources, scale, error))
            return fail(error);
    return 0;
}
