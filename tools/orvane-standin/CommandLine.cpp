/*
 * Turns the argument list into CommandLine's public fields, or into one error message. parse()
 * takes the subcommand from the first argument and walks the rest with an index, which takeValue()
 * moves forward when a value stands in an argument of its own. Checks that fail go through fail(),
 * which stores the text for error() and makes parse() return false. Fields filled before the
 * failure keep their new values, so read them only after parse() returned true. Options that are
 * not given leave the earlier field values in place, so each parse needs a fresh object to start
 * from the defaults.
 */
#include "CommandLine.h"

#include <QCryptographicHash>
#include <QRegularExpression>

namespace {

// An option that takes a value, given as "--name value" or "--name=value".
bool takeValue(const QStringList &arguments, int &i, const QString &option, QString &value)
{
    // A false return leaves i and value untouched, so parse() can try one option after another on
    // the same argument.
    const QString &argument = arguments.at(i);
    // The '=' is part of the comparison: "--password-md5=X" does not start with "--password=", so
    // trying --password first cannot swallow the longer option. Only the first '=' separates:
    // "--jsonl=a=b" gives "a=b".
    if (argument.startsWith(option + QLatin1Char('='))) {
        value = argument.mid(option.size() + 1);
        return true;
    }
    if (argument != option)
        return false;
    if (i + 1 >= arguments.size()) {
        value.clear();
        return true; // present without a value; the caller rejects the empty text
    }
    // The next argument is taken whatever it looks like, so a value may begin with dashes. Moving
    // i past it keeps parse()'s loop from reading the value as an argument again.
    value = arguments.at(++i);
    return true;
}

// A mistyped option or a stray word may be a password: name the option, not its value.
QString describe(const QString &argument, int index)
{
    // "--pasword=abc" is reported as option "--pasword": the section before the first '=' is kept.
    if (argument.startsWith(QLatin1String("--")))
        return QStringLiteral("option \"%1\"").arg(argument.section(QLatin1Char('='), 0, 0));
    // The subcommand has index 0, so in "credentials bob extra" the stray word is number 2.
    return QStringLiteral("argument number %1").arg(index);
}

} // namespace

QString CommandLine::helpText()
{
    // The defaults and the limit are typed out here, not taken from the header's constants: a
    // change to 120, 600 or 604800 has to be made in both places.
    return QStringLiteral(
        "usage: orvane-standin credentials <login> [--password-md5 HEX | --password TEXT] [--hold SECONDS]\n"
        "       orvane-standin records [--follow] [--timeout SECONDS] [--jsonl FILE]\n"
        "       orvane-standin --help\n"
        "\n"
        "Plays the client environment Orvane for the launcher on a computer that has none.\n"
        "\n"
        "credentials  Leaves <login> and the password's MD5 in the shared memory segment\n"
        "             \"OrvaneSharedMemory\", where a starting launcher finds them and signs in by\n"
        "             itself. The segment lives while this program runs: until Ctrl+C, SIGTERM or\n"
        "             the end of the hold time.\n"
        "  --password TEXT       the password; its UTF-8 bytes are hashed here (note that other\n"
        "                        users of the computer can see a command line)\n"
        "  --password-md5 HEX    the password's MD5 as 32 hexadecimal digits\n"
        "                        (neither: an empty password, which the launcher does not use)\n"
        "  --hold SECONDS        how long to keep the segment (default 120, at most 604800)\n"
        "\n"
        "records      Shows the hand-over records the launcher left for the client environment and\n"
        "             takes each out of the store after showing it, as the client environment's\n"
        "             API process does. While it runs it holds the API process mutex, so a\n"
        "             launcher started meanwhile leaves the records to it.\n"
        "  --follow              keep watching: every broadcast of a new record shows it at once\n"
        "  --timeout SECONDS     with --follow, stop after this long without a record\n"
        "                        (default 600, at most 604800)\n"
        "  --jsonl FILE          also append each record to FILE as one JSON line\n"
        "\n"
        "Secrets are never shown: parameters named like a password, a session or a token are\n"
        "masked on the screen and in the JSON lines.\n"
        "\n"
        "Examples:\n"
        "  orvane-standin credentials player --password 'secret' --hold 300\n"
        "  orvane-standin credentials player --password-md5 5ebe2294ecd0e0f08eab7690d2a6ee69\n"
        "  orvane-standin records\n"
        "  orvane-standin records --follow --timeout 60 --jsonl records.jsonl\n");
}

bool CommandLine::fail(const QString &message)
{
    // Returning false from here lets a caller store the message and leave with a single return
    // statement.
    errorText = message;
    return false;
}

bool CommandLine::readSeconds(const QString &option, const QString &text, int &seconds)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    // toInt() clears ok for empty text, for "1.5" and for numbers beyond int. The upper bound also
    // matters to CredentialsHolder::holdFor() and RecordWatcher::follow(), which multiply seconds
    // by 1000 in int: 604800 becomes 604800000, below the 32-bit limit of 2147483647. The user's
    // text is substituted last, so a "%1" in it is shown as typed.
    if (!ok || value < 1 || value > maxSeconds)
        return fail(QStringLiteral("%1 takes a whole number of seconds from 1 to %2, not \"%3\"")
                        .arg(option)
                        .arg(maxSeconds)
                        .arg(text));
    seconds = value;
    return true;
}

bool CommandLine::parse(const QStringList &arguments)
{
    if (arguments.isEmpty())
        return fail(QStringLiteral("a command is missing (credentials or records)"));
    // The whole list is searched before the subcommand is checked, so help wins over wrong
    // arguments, and also when "-h" stands where an option's value would.
    if (arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"))) {
        command = Command::Help;
        return true;
    }

    const QString &name = arguments.first();
    if (name == QLatin1String("credentials"))
        command = Command::Credentials;
    else if (name == QLatin1String("records"))
        command = Command::Records;
    else
        return fail(QStringLiteral("unknown command \"%1\"").arg(name));

    bool hasPassword = false;
    // Kept apart from login because an empty argument fills that place too: a second word after it
    // is refused, and the empty login is caught after the loop.
    bool loginSeen = false;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        QString value;
        if (command == Command::Credentials) {
            if (takeValue(arguments, i, QStringLiteral("--password"), value)) {
                // Without this test a later password option would silently replace the digest of
                // an earlier one.
                if (hasPassword)
                    return fail(QStringLiteral("give one password, as --password or as --password-md5"));
                hasPassword = true;
                if (value.isEmpty())
                    return fail(QStringLiteral("--password takes a text"));
                passwordMd5 = QString::fromLatin1(
                    QCryptographicHash::hash(value.toUtf8(), QCryptographicHash::Md5).toHex());
            } else if (takeValue(arguments, i, QStringLiteral("--password-md5"), value)) {
                if (hasPassword)
                    return fail(QStringLiteral("give one password, as --password or as --password-md5"));
                hasPassword = true;
                static const QRegularExpression md5(QStringLiteral("^[0-9a-fA-F]{32}$"));
                // The digest is a secret too: the message does not repeat it.
                if (!md5.match(value).hasMatch())
                    return fail(QStringLiteral("--password-md5 takes 32 hexadecimal digits"));
                // toHex() above yields lower-case digits, so both options leave the digest in the
                // same spelling.
                passwordMd5 = value.toLower();
            } else if (takeValue(arguments, i, QStringLiteral("--hold"), value)) {
                if (!readSeconds(QStringLiteral("--hold"), value, holdSeconds))
                    return false;
            } else if (!argument.startsWith(QLatin1String("--")) && !loginSeen) {
                login = argument;
                loginSeen = true;
            } else {
                return fail(QStringLiteral("credentials: unexpected %1").arg(describe(argument, i)));
            }
        } else {
            if (argument == QLatin1String("--follow")) {
                follow = true;
            } else if (takeValue(arguments, i, QStringLiteral("--timeout"), value)) {
                // Sets the time only; follow stays false unless --follow is given too.
                if (!readSeconds(QStringLiteral("--timeout"), value, idleSeconds))
                    return false;
            } else if (takeValue(arguments, i, QStringLiteral("--jsonl"), value)) {
                if (value.isEmpty())
                    return fail(QStringLiteral("--jsonl takes a file name"));
                jsonlPath = value;
            } else {
                return fail(QStringLiteral("records: unexpected %1").arg(describe(argument, i)));
            }
        }
    }

    // Checked after the loop because the login may come after the options.
    if (command == Command::Credentials && login.isEmpty())
        return fail(QStringLiteral("credentials: the login is missing"));
    return true;
}
