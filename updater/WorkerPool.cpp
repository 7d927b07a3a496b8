#include "updater/WorkerPool.h"

#include "core/Log.h"
#include "core/Settings.h"
#include "updater/HashFileWorker.h"

#include <QStringList>

namespace {
WorkerPool *current = nullptr;
}

WorkerPool::WorkerPool(QObject *parent) : QThreadPool(parent)
{
    current = this;
    setMaxThreadCount(maxThreads);

    QStringList files;
    if (const Settings *settings = Settings::instance()) {
        // The launcher is always fingerprinted, whatever the list holds. An empty
        // "file_list=" line reads as one empty entry, and an empty name would stand
        // for the program's folder itself: such entries name no file and are skipped.
        QStringList listed = settings->fileList;
        listed.removeAll(QString());
        if (listed.size() > maxListedFiles) {
            Log() << QString::fromUtf8(listCutText).arg(maxListedFiles);
            listed.erase(listed.begin() + maxListedFiles, listed.end());
        }
        files << settings->launcher << listed;
        files.removeAll(QString());
    }
    pending = files.size();
    for (const QString &file : qAsConst(files)) {
        auto *worker = new HashFileWorker(file, &stopping);
        connect(worker, &HashFileWorker::finished, this, &WorkerPool::finished, Qt::QueuedConnection);
        start(worker, 0);
    }
}

WorkerPool::~WorkerPool()
{
    // The report is no longer wanted: workers not started are dropped, running ones
    // stop at their next piece of reading. Wait while this is still a whole WorkerPool:
    // results that workers send now are queued to it and dropped with it.
    stopping = true;
    clear();
    waitForDone();
    if (current == this)
        current = nullptr;
}

WorkerPool *WorkerPool::instance()
{
    return current;
}

QString WorkerPool::result() const
{
    return report;
}

void WorkerPool::finished(const QString &query)
{
    const int projectNumber = Settings::instance() ? Settings::instance()->projectNumber : 0;
    report += QLatin1String("&pid=") + QString::number(projectNumber) + QLatin1Char('&') + query;
    if (--pending == 0)
        report.remove(0, 1);
}
