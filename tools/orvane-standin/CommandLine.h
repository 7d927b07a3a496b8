#pragma once

#include <QString>
#include <QStringList>

// The stand-in's command line: a subcommand and its options, checked and bounded
// before anything touches shared state.
class CommandLine {
public:
    enum class Command { Help, Credentials, Records };

    // Every wait the user gives is bounded: a week at most.
    static constexpr int maxSeconds = 7 * 24 * 3600;
    static constexpr int defaultHoldSeconds = 120;
    static constexpr int defaultIdleSeconds = 600;

    // False with error() set when the arguments make no sense.
    bool parse(const QStringList &arguments);

    QString error() const { return errorText; }
    static QString helpText();

    Command command = Command::Help;

    // credentials
    QString login;
    QString passwordMd5; // 32 lower-case hex digits, or empty for no password
    int holdSeconds = defaultHoldSeconds;

    // records
    bool follow = false;
    int idleSeconds = defaultIdleSeconds;
    QString jsonlPath;

private:
    bool fail(const QString &message);
    bool readSeconds(const QString &option, const QString &text, int &seconds);

    QString errorText;
};
