// Writes log lines as the launcher does, for the log tests.
//   log_writer pieces <piece>...   one line from the pieces; "i:<n>" is a signed and
//                                  "u:<n>" an unsigned number, anything else text
//   log_writer repeat <n> <text>   n lines of the text
#include "core/Log.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.value(0) == QLatin1String("pieces")) {
        Log line;
        for (const QString &piece : args.mid(1)) {
            if (piece.startsWith(QLatin1String("i:")))
                line << piece.mid(2).toInt();
            else if (piece.startsWith(QLatin1String("u:")))
                line << piece.mid(2).toUInt();
            else
                line << piece;
        }
        return 0;
    }
    if (args.value(0) == QLatin1String("repeat")) {
        const int count = args.value(1).toInt();
        for (int i = 0; i < count; ++i)
            Log() << args.value(2) << i;
        return 0;
    }
    return 2;
}
