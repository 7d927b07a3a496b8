#pragma once

#include <QFile>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <memory>

class BroadcastMessage;
class NamedMutex;
class RecordStore;

// The client environment's API process, as far as the hand-over records go: it takes
// each record out of the store, shows it (and appends it to a JSON lines file), once
// at start and then on every broadcast that announces a new record.
class RecordWatcher : public QObject {
    Q_OBJECT
public:
    explicit RecordWatcher(QObject *parent = nullptr);
    ~RecordWatcher() override;

    // Also append every record to this file as one JSON line. False, with error(),
    // when the file cannot be opened for appending.
    bool setJsonlFile(const QString &path);
    QString error() const { return errorText; }

    // Takes what is there now, then ends with finished().
    void takeOnce();
    // Takes what is there now and whatever arrives later, until `idleSeconds` pass
    // without a record; then finished().
    void follow(int idleSeconds);

    int taken() const { return takenCount; }

signals:
    void finished();

private:
    void holdApiMutex();
    void takeAll();
    void take(const QString &name);
    void idle();

    std::unique_ptr<NamedMutex> apiMutex;
    std::unique_ptr<RecordStore> store;
    BroadcastMessage *broadcast = nullptr;
    QTimer idleTimer;
    QTimer pollTimer;
    QFile jsonl;
    // Records that could not be removed stay in the store; they are shown only once.
    QSet<QString> leftInStore;
    int takenCount = 0;
    int idleSeconds = 0;
    QString errorText;
};
