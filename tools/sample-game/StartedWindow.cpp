/*
 * Builds the small window the sample game shows once started, with the masked session, the project
 * and, if asked for, a countdown that closes it. The constructor lays everything out and starts
 * the timer, and from then on tick() counts down once a second. Showing is a separate step:
 * showCentred() relies on the fixed size the constructor has set. The style sheet finds its
 * widgets by object name and by the "role" property, so those names have to match on both sides.
 */
#include "StartedWindow.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {

// The colours of the game's own artwork, night blue and the logo's gold, and the
// launcher's face, Arial (Liberation Sans where Arial is missing).
const char panelStyle[] = R"(
QWidget#panel {
    background: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1, stop: 0 #1d2433, stop: 1 #0f131c);
    color: #c9d1e0;
}
QLabel, QPushButton { font-family: "Arial"; font-size: 11pt; }
QLabel#label_heading { color: #f3e3b5; font-size: 15pt; font-weight: bold; }
QLabel[role="name"] { color: #8893a8; }
QLabel[role="value"] { color: #ffffff; font-weight: bold; }
QLabel#label_countdown { color: #8893a8; font-size: 9pt; }
QFrame#frame_details {
    background: rgba(255, 255, 255, 14);
    border: 1px solid #2f3a50;
    border-radius: 6px;
}
QPushButton#pushButton_close {
    background: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1, stop: 0 #e0bd63, stop: 1 #b48a2e);
    color: #1a1408;
    border: 1px solid #7a5c1c;
    border-radius: 5px;
    padding: 6px 28px;
    font-weight: bold;
}
QPushButton#pushButton_close:hover { background: #ecc874; }
QPushButton#pushButton_close:pressed { background: #a47d28; }
QPushButton#pushButton_close:focus { border: 1px solid #fff1c8; }
)";

// The role is what the style sheet's QLabel[role=...] rules select on. Plain text matters because
// the values come from the command line: by default QLabel guesses the format and would render
// tags in them as markup.
QLabel *detailLabel(const QString &text, const char *role, QWidget *parent)
{
    auto label = new QLabel(text, parent);
    label->setProperty("role", QString::fromLatin1(role));
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

StartedWindow::StartedWindow(const GameArguments &arguments, QWidget *parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("Sample game"));
    setObjectName(QStringLiteral("panel"));
    // A subclass of QWidget does not paint a style sheet background by itself; without this
    // attribute the gradient would be missing.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QString::fromLatin1(panelStyle));

    auto layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 24, 32, 24);
    layout->setSpacing(14);

    auto logo = new QLabel(this);
    logo->setPixmap(QPixmap(QStringLiteral(":/sample-game/logo.png")));
    logo->setAlignment(Qt::AlignCenter);
    layout->addWidget(logo);

    auto heading = new QLabel(QStringLiteral("The game is running"), this);
    heading->setObjectName(QStringLiteral("label_heading"));
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);

    auto details = new QFrame(this);
    details->setObjectName(QStringLiteral("frame_details"));
    auto grid = new QGridLayout(details);
    grid->setContentsMargins(18, 12, 18, 12);
    grid->setHorizontalSpacing(18);
    grid->setVerticalSpacing(6);
    const QString session =
        arguments.hasSession() ? arguments.maskedSession() : QStringLiteral("none (started without signing in)");
    grid->addWidget(detailLabel(QStringLiteral("Session"), "name", details), 0, 0);
    grid->addWidget(detailLabel(session, "value", details), 0, 1);
    grid->addWidget(detailLabel(QStringLiteral("Project"), "name", details), 1, 0);
    grid->addWidget(detailLabel(arguments.shownProject(), "value", details), 1, 1);
    grid->setColumnStretch(1, 1);
    layout->addWidget(details);

    countdown = new QLabel(this);
    countdown->setObjectName(QStringLiteral("label_countdown"));
    countdown->setAlignment(Qt::AlignCenter);
    // A hidden label takes no room in the layout, so without a closing time the height computed
    // below leaves no gap for it.
    countdown->setVisible(arguments.closeAfterSeconds.has_value());
    layout->addWidget(countdown);

    auto close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("pushButton_close"));
    close->setDefault(true);
    close->setCursor(Qt::PointingHandCursor);
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    layout->addWidget(close, 0, Qt::AlignHCenter);
    close->setFocus();

    setFixedWidth(440);
    // Has to follow the last addWidget(), since the size hint covers only what the layout holds by
    // then.
    setFixedHeight(sizeHint().height());

    // The text is set at once because the first tick comes only after a full second. parse() gives
    // at least 1 here.
    if (arguments.closeAfterSeconds) {
        secondsLeft = *arguments.closeAfterSeconds;
        closeTimer.setInterval(1000);
        connect(&closeTimer, &QTimer::timeout, this, &StartedWindow::tick);
        closeTimer.start();
        countdown->setText(QStringLiteral("Closes by itself in %1 s").arg(secondsLeft));
    }
}

void StartedWindow::showCentred()
{
    // Without a screen the window is still shown, only not placed. The available area leaves out
    // task bars and docks, so the centre is that of the usable space.
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    show();
    raise();
    activateWindow();
}

void StartedWindow::tick()
{
    // Starting from 3, the ticks show 2 and 1, and the third closes the window, so it stays for
    // the full three seconds. The timer is stopped first so that no further tick follows the
    // close.
    if (--secondsLeft <= 0) {
        closeTimer.stop();
        close();
        return;
    }
    countdown->setText(QStringLiteral("Closes by itself in %1 s").arg(secondsLeft));
}
