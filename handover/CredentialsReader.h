#pragma once

#include "handover/SharedCredentials.h"

#include <QObject>

class QThread;

// Reads the client environment's credentials on a thread of its own: reading waits for
// the writer's lock, which another process may hold for as long as it likes, and the
// GUI thread must stay free meanwhile. The wait itself is bounded
// (SharedSegment::lockTimeoutMs), so destroying the reader waits at most that long.
class CredentialsReader : public QObject {
    Q_OBJECT
public:
    explicit CredentialsReader(QObject *parent = nullptr);
    ~CredentialsReader() override;

    // Starts the one read; finished() follows on this object's thread.
    void start();

signals:
    void finished(const SharedCredentials &credentials);

private:
    QThread *thread = nullptr;
    SharedCredentials result; // written by the thread, read once it has finished
};
