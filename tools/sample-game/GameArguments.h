#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// What the launcher hands the game on its command line ("/vorlix_sid=" and "/pid="),
// and how long the sample game stays open.
class GameArguments {
public:
    // Longer values are cut for showing: the launcher sends digits only.
    static constexpr int maxShownLength = 40;
    static constexpr int maxCloseAfterSeconds = 24 * 3600;

    // `closeAfterEnvironment` is the text of PELMORA_SAMPLE_GAME_CLOSE_AFTER; the
    // "--close-after" option wins over it.
    static GameArguments parse(const QStringList &arguments, const QString &closeAfterEnvironment);

    bool hasSession() const { return !sessionId.isEmpty(); }
    // The session id is a secret: only its last few characters are ever shown.
    QString maskedSession() const;
    QString shownProject() const;
    // "Sample game started: session ••••45, project 12" and the like.
    QString summary() const;

    QString sessionId;
    QString projectId;
    std::optional<int> closeAfterSeconds;
    // Set when a close-after value was given but makes no sense; the game then stays.
    QString warning;
};
