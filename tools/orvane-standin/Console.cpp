#include "Console.h"

#include <cstdio>

namespace {
void writeLine(std::FILE *stream, const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}
} // namespace

void Console::out(const QString &line)
{
    writeLine(stdout, line);
}

void Console::err(const QString &line)
{
    writeLine(stderr, QStringLiteral("orvane-standin: ") + line);
}
