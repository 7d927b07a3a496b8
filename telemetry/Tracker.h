#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class NamedMutex;
class RecordStore;
class UrlReq;

// Delivers the stored hand-over records to the service's status API when the client
// environment's API process is not running, taking its place (and its mutex) for the
// rest of the run. A pass runs at start-up and every five minutes: each record leaves
// the key before its request is made and goes back unchanged, under its old name, when
// the request fails, so no record is sent twice and none is lost. Records whose
// requests are still in flight when the tracker goes are put back too.
class Tracker : public QObject {
    Q_OBJECT
public:
    static constexpr int passIntervalMs = 300000;
    static constexpr int requestTimeoutMs = 10000;
    static constexpr char payloadKind[] = "01";
    static constexpr char apiRunningText[] = "Ovapi уже запущен!";
    static constexpr char apiMutexUnavailableText[] =
        "The API process mutex cannot be made; records are delivered without it:";
    static constexpr char sizeFailedText[] = "Не удалось получить размер ключа реестра";
    static constexpr char readFailedText[] = "Не удалось прочитать ключ из реестра!";

    explicit Tracker(QObject *parent);
    ~Tracker() override;

    // False when the API process was running at start-up and the tracker stood aside.
    bool isActive() const;

public slots:
    // One pass over the stored records, oldest first; with `sendlast` only the newest.
    void sendDelayedStatus(bool sendlast);
    void sendDelayedStatus();

private slots:
    void sendStatusFinished();

private:
    void sendRecord(const QString &name);
    void sendStatus(const QByteArray &query, const QString &cacheId, const QByteArray &storedBytes,
                    const QByteArray &userAgent);
    void putBack(const QString &cacheId, const QByteArray &storedBytes);

    std::unique_ptr<NamedMutex> apiMutex;
    std::unique_ptr<RecordStore> store;
    bool sendFailed = false;
};
