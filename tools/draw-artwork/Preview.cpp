/*
 * Paints mock-up windows from pictures that are already drawn and hands them back as named images.
 * compose wraps the two picture lists in one Sheet, which the page functions ask for pictures by
 * file name and whose static helpers paint the backdrop, texts and input fields. The login pages
 * and the countdown start from a patterned desktop and move the painter's origin inwards, so their
 * coordinates are the window's own. The close-ups page uses a plain grid instead. The lists are
 * only read, through references that have to stay valid until compose returns.
 */
#include "Preview.h"

#include "Palette.h"

#include <QFont>
#include <QPainter>

namespace Preview {
namespace {

// Width of the desktop strip left visible on each side of a window. A 572 x 450 window therefore
// gets a 620 x 498 image, and the pages translate by the same amount before they draw.
constexpr int margin = 24;

// Holds references, not copies, so a Sheet must not outlive the two vectors it was built from.
class Sheet {
public:
    Sheet(const std::vector<Picture> &launcher, const std::vector<Picture> &game) : launcher(launcher), game(game) {}

    // Searches by exact name. The launcher's list comes first, so its picture wins if both lists
    // hold the same name. An unknown name gives a null image, which QPainter draws as nothing, so
    // a misspelt name shows up as a gap in the mock-up.
    QImage picture(const QString &name) const
    {
        for (const auto *list : {&launcher, &game})
            for (const Picture &picture : *list)
                if (picture.name == name)
                    return picture.image;
        return {};
    }

    // A desktop: a dull diagonal pattern in two tones, so see-through pixels are obvious.
    static QImage desktop(QSize window)
    {
        // A new QImage has undefined pixels; the opaque gradient below covers the whole rectangle,
        // so no separate clearing is needed.
        QImage image(window + QSize(2 * margin, 2 * margin), QImage::Format_ARGB32_Premultiplied);
        QPainter p(&image);
        QLinearGradient fill(0, 0, image.width(), image.height());
        fill.setColorAt(0.0, QColor(0x6d, 0x86, 0x9c));
        fill.setColorAt(1.0, QColor(0xb9, 0xa8, 0x8f));
        p.fillRect(image.rect(), fill);
        p.setPen(QPen(QColor(255, 255, 255, 40), 6));
        // Each line climbs to the right by the image's full height. Starting that far left of the
        // edge makes the first line end at the top-left corner; starting at x 0 would leave the
        // upper left triangle without stripes.
        for (int x = -image.height(); x < image.width(); x += 24)
            p.drawLine(x, image.height(), x + image.height(), 0);
        return image;
    }

    // Sizes are in pixels, not points, so the texts keep their proportion to the fixed boxes
    // whatever the resolution.
    static QFont font(int pixelSize, bool bold = false, bool underline = false)
    {
        QFont f{QLatin1String(Palette::sansFamily)};
        f.setPixelSize(pixelSize);
        f.setBold(bold);
        f.setUnderline(underline);
        return f;
    }

    // Leaves its font and pen set on the painter, so later drawing must not count on earlier ones.
    // A long text breaks into lines only if the caller adds Qt::TextWordWrap to the flags.
    static void text(QPainter &p, const QRect &box, const QString &words, const QFont &f, const QColor &colour,
                     int flags = Qt::AlignLeft | Qt::AlignVCenter)
    {
        p.setFont(f);
        p.setPen(colour);
        p.drawText(box, flags, words);
    }

    // The picture is stretched to fill the box. The words start 16 px in from its left edge and
    // stay centred vertically.
    static void field(QPainter &p, const QImage &image, const QRect &box, const QString &words)
    {
        p.drawImage(box, image);
        text(p, box.adjusted(16, 0, -4, 0), words, font(14), Palette::ink);
    }

    const std::vector<Picture> &launcher;
    const std::vector<Picture> &game;
};

// Login and LoginBare differ only in the game's art and logo. Error swaps the loader for the
// message panel, and Binding replaces the whole form.
enum class LoginState { Login, LoginBare, Error, Binding };

// Paints in stacking order: background with art, the parts common to every state, then the page
// itself. The loader frame is used only in the two states without a message or binding form.
QImage loginWindow(const Sheet &sheet, LoginState state, const QImage &loaderFrame)
{
    QImage image = Sheet::desktop(QSize(572, 450));
    QPainter p(&image);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    p.translate(margin, margin);
    // QImage shares its pixels until written to, so painting the art onto this copy detaches it
    // and leaves the sheet's picture as it was for the next state.
    QImage face = sheet.picture(QStringLiteral("bue_bg_with_lines_full.png"));
    if (state != LoginState::LoginBare) {
        QPainter art(&face);
        // The art is 250 px wide, so from x 322 it ends exactly at the window's right edge, 572.
        // This painter works on the face itself, hence no margin here; it closes with the block,
        // before the face is drawn.
        art.drawImage(322, 0, sheet.picture(QStringLiteral("art.png")));
        art.drawImage(53, 73, sheet.picture(QStringLiteral("logo.png")));
    }
    p.drawImage(0, 0, face);
    const QColor white(Qt::white);

    p.drawImage(QRect(0, 58, 32, 27), sheet.picture(QStringLiteral("button_close.png")));
    p.drawImage(QRect(33, 354, 47, 23), sheet.picture(QStringLiteral("logo_tamsel.png")));
    p.drawImage(QRect(98, 358, 75, 20), sheet.picture(QStringLiteral("logo_vorlix.png")));
    Sheet::text(p, QRect(4, 379, 91, 14), QStringLiteral("1.0.8 (c1305)"), Sheet::font(9, true),
                QColor(255, 255, 255, 120), Qt::AlignLeft | Qt::AlignTop);
    p.drawImage(QRect(274, 177, 34, 15), sheet.picture(QStringLiteral("mark_lang.png")));
    Sheet::text(p, QRect(274, 177, 34, 15), QStringLiteral("Ru"), Sheet::font(12), white, Qt::AlignCenter);

    // This page has its own fields and buttons, so it returns before the ordinary form would be
    // painted over it.
    if (state == LoginState::Binding) {
        p.drawImage(QRect(32, 69, 276, 104), sheet.picture(QStringLiteral("captcha_bg.png")));
        Sheet::text(p, QRect(37, 71, 264, 86),
                    QStringLiteral("Этот компьютер не привязан к аккаунту. Введите одноразовый пароль из письма, "
                                   "отправленного на ваш e-mail, и задайте имя компьютера."),
                    Sheet::font(11), Palette::ink, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap);
        Sheet::text(p, QRect(25, 208, 131, 30), QStringLiteral("Одноразовый пароль:"), Sheet::font(14), white,
                    Qt::AlignRight | Qt::AlignVCenter | Qt::TextWordWrap);
        Sheet::field(p, sheet.picture(QStringLiteral("input.png")), QRect(165, 205, 150, 34), QStringLiteral("4815162"));
        Sheet::text(p, QRect(24, 258, 131, 21), QStringLiteral("Имя компьютера:"), Sheet::font(12), white,
                    Qt::AlignRight | Qt::AlignVCenter);
        Sheet::field(p, sheet.picture(QStringLiteral("input.png")), QRect(165, 251, 150, 34), QStringLiteral("home-pc"));
        p.drawImage(QRect(30, 300, 100, 29), sheet.picture(QStringLiteral("cancel-hover.png")));
        p.drawImage(QRect(210, 300, 100, 29), sheet.picture(QStringLiteral("bind-normal.png")));
        return image;
    }

    p.drawImage(QRect(27, 177, 76, 15), sheet.picture(QStringLiteral("mark_caps.png")));
    Sheet::text(p, QRect(27, 177, 76, 15), QStringLiteral("Caps Lock"), Sheet::font(11), white, Qt::AlignCenter);
    Sheet::text(p, QRect(39, 206, 51, 21), QStringLiteral("Логин:"), Sheet::font(14), white);
    Sheet::text(p, QRect(10, 222, 71, 31), QStringLiteral("Email при регистрации"), Sheet::font(9, true),
                QColor(255, 255, 255, 180), Qt::AlignRight | Qt::AlignVCenter | Qt::TextWordWrap);
    Sheet::field(p, sheet.picture(QStringLiteral("input.png")), QRect(90, 205, 225, 34), QStringLiteral("player@mail.ru"));
    Sheet::text(p, QRect(29, 258, 60, 16), QStringLiteral("Пароль:"), Sheet::font(14), white);
    Sheet::field(p, sheet.picture(QStringLiteral("input.png")), QRect(90, 251, 225, 34), QStringLiteral("••••••••"));
    p.drawImage(QRect(29, 292, 11, 11), sheet.picture(QStringLiteral("checkbox_on.png")));
    Sheet::text(p, QRect(46, 286, 111, 21), QStringLiteral("запомнить меня"), Sheet::font(12, false, true), white);
    Sheet::text(p, QRect(30, 308, 131, 21), QStringLiteral("восстановить пароль"), Sheet::font(12, false, true), white);
    Sheet::text(p, QRect(161, 308, 21, 21), QStringLiteral("\\"), Sheet::font(12), white);
    Sheet::text(p, QRect(176, 311, 131, 16), QStringLiteral("зарегистрироваться"), Sheet::font(12, false, true), white);

    if (state == LoginState::Error) {
        // As the window stacks them: the heading first, the panel with the message over it.
        Sheet::text(p, QRect(53, 85, 121, 21), QStringLiteral("Ошибка!"), Sheet::font(14, true), Palette::errorRed);
        // The panel's box encloses the heading's, so the heading shows only as far as the panel is
        // see-through. The message comes afterwards and stays on top.
        p.drawImage(QRect(31, 67, 278, 106), sheet.picture(QStringLiteral("error_bg.png")));
        Sheet::text(p, QRect(51, 91, 258, 82), QStringLiteral("Неправильное имя пользователя\nили пароль"),
                    Sheet::font(12), Palette::errorRed, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap);
        p.drawImage(QRect(290, 75, 10, 10), sheet.picture(QStringLiteral("error_close.png")));
        p.drawImage(QRect(211, 350, 100, 29), sheet.picture(QStringLiteral("button_enter_hover.png")));
    } else {
        // The loader's box, x 225 to 241 and y 359 to 370, lies inside the button's. Drawn first,
        // it is visible only through the button's transparent pixels.
        p.drawImage(QRect(225, 359, 16, 11), loaderFrame);
        p.drawImage(QRect(211, 350, 100, 29), sheet.picture(QStringLiteral("button_enter.png")));
    }
    return image;
}

QImage countdown(const Sheet &sheet)
{
    QImage image = Sheet::desktop(QSize(349, 112));
    QPainter p(&image);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    p.translate(margin, margin);
    p.drawImage(0, 0, sheet.picture(QStringLiteral("auth_timeout.png")));
    Sheet::text(p, QRect(8, 49, 333, 18), QStringLiteral("Авторизация player@mail.ru.. "), Sheet::font(14),
                Qt::white, Qt::AlignCenter);
    // A 100 px button at x 124 leaves 124 px on its left and 125 on its right in the 349 px
    // window.
    p.drawImage(QRect(124, 73, 100, 29), sheet.picture(QStringLiteral("cancel-normal.png")));
    return image;
}

// Every small picture three times enlarged on the card's colour, to check edges.
QImage closeUps(const Sheet &sheet)
{
    const QStringList names{"button_enter.png", "button_enter_hover.png", "button_enter_active.png",
                            "button_enter_disabled.png", "bind-normal.png", "bind-hover.png", "bind-active.png",
                            "cancel-normal.png", "cancel-hover.png", "cancel-active.png", "button_close.png",
                            "button_close_hover.png", "mark_caps.png", "mark_lang.png", "checkbox_off.png",
                            "checkbox_on.png", "error_close.png", "logo_tamsel.png", "logo_vorlix.png"};
    constexpr int scale = 3;
    constexpr int columns = 4;
    // Room for a 100 x 29 button at three times its size plus 10 px on every side: 320 x 107. A
    // larger picture would run into its neighbours.
    constexpr QSize cell(100 * scale + 20, 29 * scale + 20);
    // Adding columns - 1 rounds the row count up: 19 names give (19 + 3) / 4 = 5 rows, so the
    // sheet is 1280 x 535.
    QImage image(QSize(columns * cell.width(), int((names.size() + columns - 1) / columns) * cell.height()),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Palette::cardBottom);
    // No smoothing hint is set, so every source pixel becomes a crisp 3 x 3 block and stray edge
    // pixels stay visible.
    QPainter p(&image);
    for (int i = 0; i < names.size(); ++i) {
        const QImage picture = sheet.picture(names[i]);
        // Fills row by row: index 5 lands in column 1, row 1, at (330, 117).
        const QPoint at((i % columns) * cell.width() + 10, (i / columns) * cell.height() + 10);
        p.drawImage(QRect(at, picture.size() * scale), picture);
    }
    return image;
}

} // namespace

// The sheet lives only for this call, while the returned pictures hold images of their own, so
// callers may drop the inputs afterwards.
std::vector<Picture> compose(const std::vector<Picture> &launcher, const std::vector<Picture> &game,
                             const QImage &loaderFrame)
{
    const Sheet sheet(launcher, game);
    return {{QStringLiteral("preview-login.png"), loginWindow(sheet, LoginState::Login, loaderFrame)},
            {QStringLiteral("preview-login-without-art.png"), loginWindow(sheet, LoginState::LoginBare, loaderFrame)},
            {QStringLiteral("preview-login-error.png"), loginWindow(sheet, LoginState::Error, loaderFrame)},
            {QStringLiteral("preview-login-binding.png"), loginWindow(sheet, LoginState::Binding, loaderFrame)},
            {QStringLiteral("preview-countdown.png"), countdown(sheet)},
            {QStringLiteral("preview-close-ups.png"), closeUps(sheet)}};
}

} // namespace Preview
