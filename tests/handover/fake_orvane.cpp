// Plays the client environment's side of the shared memory hand-over.
//
//   fake_orvane credentials <login, UTF-8 in hex> <password, UTF-8 in hex>
//   fake_orvane raw <file holding the segment's contents>
//
// Creates the segment "OrvaneSharedMemory", fills it under its lock (with the map
// {"login", "password"} in Qt 4.8's data stream format, or with the given bytes),
// prints "ready" and stays attached until its standard input closes, as the client
// environment stays attached while it runs. Texts come in hex so that no locale stands
// between the test and the bytes. Written against Qt alone: it must not share
// the launcher's code or names.

#include <QByteArray>
#include <QDataStream>
#include <QFile>
#include <QSharedMemory>
#include <QVariantMap>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const QByteArray mode = argv[1];
    QByteArray contents;
    if (mode == "credentials" && argc == 4) {
        QVariantMap map;
        map.insert(QStringLiteral("login"), QString::fromUtf8(QByteArray::fromHex(argv[2])));
        map.insert(QStringLiteral("password"), QString::fromUtf8(QByteArray::fromHex(argv[3])));
        QDataStream out(&contents, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_4_8);
        out << map;
    } else if (mode == "raw" && argc == 3) {
        QFile file(QFile::decodeName(argv[2]));
        if (!file.open(QIODevice::ReadOnly))
            return 2;
        contents = file.readAll();
    } else {
        return 2;
    }

    QSharedMemory segment(QStringLiteral("OrvaneSharedMemory"));
    if (!segment.create(contents.size())) {
        std::fprintf(stderr, "fake_orvane: %s\n", qPrintable(segment.errorString()));
        return 1;
    }
    if (!segment.lock()) {
        std::fprintf(stderr, "fake_orvane: %s\n", qPrintable(segment.errorString()));
        return 1;
    }
    std::memcpy(segment.data(), contents.constData(), size_t(contents.size()));
    segment.unlock();

    std::puts("ready");
    std::fflush(stdout);
    char buffer[256];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    return 0; // the segment goes with its last attachment, this one
}
