/*
 * Turns the game's command line into a session id, a project id and an optional closing time, and
 * words them for showing. parse() keeps the ids exactly as given; masking, cutting and the
 * replacement of unprintable characters happen only when a text for display is asked for.
 */
#include "GameArguments.h"

namespace {

const QString sessionPrefix = QStringLiteral("/vorlix_sid=");
const QString projectPrefix = QStringLiteral("/pid=");
const QString closeAfterOption = QStringLiteral("--close-after");

// Shown text is one line of printable characters, and short.
QString cut(const QString &text)
{
    // With the ellipsis a cut text is 41 characters long, one more than the limit.
    QString shown = text.size() > GameArguments::maxShownLength
        ? text.left(GameArguments::maxShownLength) + QChar(0x2026)
        : text;
    for (QChar &c : shown) {
        if (!c.isPrint())
            c = QLatin1Char('?');
    }
    return shown;
}

std::optional<int> readSeconds(const QString &text, QString &warning, const QString &source)
{
    bool ok = false;
    const int seconds = text.trimmed().toInt(&ok);
    // Spaces around the number are accepted, so " 30 " gives 30, while "0", "1.5" and "" give the
    // warning and no time.
    if (ok && seconds >= 1 && seconds <= GameArguments::maxCloseAfterSeconds)
        return seconds;
    warning = QStringLiteral("%1 takes a whole number of seconds from 1 to %2; staying open")
                  .arg(source)
                  .arg(GameArguments::maxCloseAfterSeconds);
    return std::nullopt;
}

} // namespace

GameArguments GameArguments::parse(const QStringList &arguments, const QString &closeAfterEnvironment)
{
    GameArguments parsed;
    std::optional<QString> closeAfterText;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (argument.startsWith(sessionPrefix))
            parsed.sessionId = argument.mid(sessionPrefix.size());
        else if (argument.startsWith(projectPrefix))
            parsed.projectId = argument.mid(projectPrefix.size());
        else if (argument == closeAfterOption)
            closeAfterText = i + 1 < arguments.size() ? arguments.at(++i) : QString();
        else if (argument.startsWith(closeAfterOption + QLatin1Char('=')))
            closeAfterText = argument.mid(closeAfterOption.size() + 1);
    }
    if (closeAfterText)
        parsed.closeAfterSeconds = readSeconds(*closeAfterText, parsed.warning, closeAfterOption);
    else if (!closeAfterEnvironment.isEmpty())
        parsed.closeAfterSeconds =
            readSeconds(closeAfterEnvironment, parsed.warning, QStringLiteral("PELMORA_SAMPLE_GAME_CLOSE_AFTER"));
    return parsed;
}

QString GameArguments::maskedSession() const
{
    // Enough of the end to tell two sessions apart, never enough to use one.
    const int length = sessionId.size();
    // Twelve characters show 8 bullets and 4 characters, eight show 6 and 2, five show bullets
    // only. The cap of 12 bullets hides how long a longer id is.
    const int kept = length >= 12 ? 4 : length >= 6 ? 2 : 0;
    const int bullets = qMin(length - kept, 12);
    return QString(bullets, QChar(0x2022)) + cut(sessionId.right(kept));
}

QString GameArguments::shownProject() const
{
    return projectId.isEmpty() ? QStringLiteral("none") : cut(projectId);
}

QString GameArguments::summary() const
{
    if (!hasSession())
        return QStringLiteral("Sample game started without a game session, project %1").arg(shownProject());
    return QStringLiteral("Sample game started: session %1, project %2").arg(maskedSession(), shownProject());
}
