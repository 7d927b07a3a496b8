#include "handover/CredentialsReader.h"

#include <QThread>

CredentialsReader::CredentialsReader(QObject *parent) : QObject(parent) {}

CredentialsReader::~CredentialsReader()
{
    if (thread) {
        thread->wait();
        delete thread;
    }
}

void CredentialsReader::start()
{
    if (thread)
        return;
    thread = QThread::create([this] { result = SharedCredentials::read(); });
    // finished() of the thread comes from the thread itself: queued to this object,
    // after which the result is complete and the thread touches it no more.
    connect(thread, &QThread::finished, this, [this] { emit finished(result); }, Qt::QueuedConnection);
    thread->start();
}
