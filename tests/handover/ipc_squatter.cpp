// Plays a neighbour who makes the client environment's lock before it does:
//
//   ipc_squatter <initial value>
//
// Creates the semaphore that Qt uses as the lock of the segment "OrvaneSharedMemory",
// owned by whoever runs this and holding the given value, prints "ready" and keeps it
// until its standard input closes. Written against Qt alone.

#include <QCoreApplication>
#include <QSystemSemaphore>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    QSystemSemaphore lock(QStringLiteral("OrvaneSharedMemory"), QByteArray(argv[1]).toInt(),
                          QSystemSemaphore::Create);
    if (lock.error() != QSystemSemaphore::NoError) {
        std::fprintf(stderr, "ipc_squatter: %s\n", qPrintable(lock.errorString()));
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    char buffer[256];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    return 0;
}
