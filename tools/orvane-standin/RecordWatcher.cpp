#include "RecordWatcher.h"

#include "Console.h"
#include "RecordView.h"

#include "core/ClientEnvironment.h"
#include "core/ServiceConfig.h"
#include "platform/BroadcastMessage.h"
#include "platform/NamedMutex.h"
#include "platform/RecordStore.h"

namespace {
// Without a broadcast to wake us, the store is looked at this often.
constexpr int pollIntervalMs = 1000;
} // namespace

RecordWatcher::RecordWatcher(QObject *parent)
    : QObject(parent),
      store(std::make_unique<RecordStore>(QString::fromLatin1(ClientEnvironment::organization),
                                          QString::fromLatin1(ClientEnvironment::orvaneApplication),
                                          QString::fromLatin1(ClientEnvironment::handOverGroup)))
{
    idleTimer.setSingleShot(true);
    connect(&idleTimer, &QTimer::timeout, this, &RecordWatcher::idle);
    pollTimer.setInterval(pollIntervalMs);
    connect(&pollTimer, &QTimer::timeout, this, &RecordWatcher::takeAll);
}

RecordWatcher::~RecordWatcher() = default;

bool RecordWatcher::setJsonlFile(const QString &path)
{
    jsonl.setFileName(path);
    if (!jsonl.open(QIODevice::WriteOnly | QIODevice::Append)) {
        errorText = QStringLiteral("%1: cannot append: %2").arg(path, jsonl.errorString());
        return false;
    }
    return true;
}

// The launcher's status tracker leaves the records alone while the API process's mutex
// exists, so holding it keeps the two from taking the same records.
void RecordWatcher::holdApiMutex()
{
    apiMutex = std::make_unique<NamedMutex>(ServiceConfig::apiMutexName());
    switch (apiMutex->create()) {
    case NamedMutex::CreateResult::Created:
        break;
    case NamedMutex::CreateResult::AlreadyHeld:
        Console::err(QStringLiteral("warning: another program holds the API process mutex (a launcher's status "
                                    "tracker or another client environment); it may take records before they "
                                    "are shown here"));
        break;
    case NamedMutex::CreateResult::Unavailable:
        Console::err(QStringLiteral("warning: the API process mutex cannot be made; a launcher started now will "
                                    "take records too"));
        break;
    }
}

void RecordWatcher::takeOnce()
{
    holdApiMutex();
    takeAll();
    if (takenCount == 0)
        Console::out(QStringLiteral("No hand-over records"));
    QTimer::singleShot(0, this, &RecordWatcher::finished);
}

void RecordWatcher::follow(int seconds)
{
    idleSeconds = seconds;
    holdApiMutex();
    broadcast = new BroadcastMessage(QString::fromLatin1(ClientEnvironment::internalProtocolName), this);
    connect(broadcast, &BroadcastMessage::received, this, [this](quint32 code, qint64) {
        if (code == ClientEnvironment::RecordPosted)
            takeAll();
    });
    // Listening starts before the first look, so a record written in between is not missed.
    if (!broadcast->listen()) {
        Console::err(QStringLiteral("warning: no session bus to hear the launcher's broadcasts on; "
                                    "looking at the store every second instead"));
        pollTimer.start();
    }
    idleTimer.start(idleSeconds * 1000);
    takeAll();
    Console::out(QStringLiteral("Watching for hand-over records (Ctrl+C stops; %1 s without a record end the watch)")
                     .arg(idleSeconds));
}

void RecordWatcher::takeAll()
{
    // names() reads what other processes wrote since the last look.
    for (const QString &name : store->names()) {
        if (!leftInStore.contains(name))
            take(name);
    }
}

void RecordWatcher::take(const QString &name)
{
    const std::optional<QByteArray> stored = store->value(name);
    if (!stored)
        return; // taken by somebody else in the meantime
    // Out of the store first, as the API process does: a record is delivered once.
    const bool removed = store->remove(name) && !store->contains(name);

    const RecordView view = RecordView::decode(name, *stored);
    // The file first: whoever sees the record on the terminal finds it in the file too.
    if (jsonl.isOpen()) {
        if (jsonl.write(view.jsonLine() + '\n') < 0 || !jsonl.flush())
            Console::err(QStringLiteral("warning: %1: cannot append: %2").arg(jsonl.fileName(), jsonl.errorString()));
    }
    for (const QString &line : view.text())
        Console::out(line);
    if (!removed) {
        leftInStore.insert(name);
        Console::err(QStringLiteral("warning: record %1 could not be removed; it stays in the store").arg(name));
    }
    ++takenCount;
    if (idleTimer.isActive())
        idleTimer.start(idleSeconds * 1000);
}

void RecordWatcher::idle()
{
    Console::out(QStringLiteral("No record for %1 s; stopping").arg(idleSeconds));
    emit finished();
}
