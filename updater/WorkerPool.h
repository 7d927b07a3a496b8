#pragma once

#include <QString>
#include <QThreadPool>

#include <atomic>

// Fingerprints the game's files in the background from start-up on and collects the
// file hash report that the game start hands to the client environment:
//   pid=<project number>&<one file's items>&pid=<project number>&<next file's items>...
// one block per file, in the order the workers finish (see HashFileWorker for a
// block). The files are the configured game launcher followed by the configured file
// list; with no configuration there is nothing to do and the report stays empty.
//
// The configuration is outside input: at most maxListedFiles entries of the file list
// are fingerprinted (see HashFileWorker for which names and files count).
//
// One per run, made by Init; it is the process-wide instance from construction until
// its destruction, which drops the workers not yet started, tells the running ones to
// stop and waits for them, so the end of a run never waits for a file to be read. The
// report is only touched on the GUI thread.
class WorkerPool : public QThreadPool {
    Q_OBJECT
public:
    static constexpr int maxThreads = 3;
    // Far more than a project names; the rest of a longer list is left out.
    static constexpr int maxListedFiles = 1000;
    static constexpr char listCutText[] = "В file_list больше %1 файлов, остальные не проверяются";

    // Builds the file set and starts hashing at once.
    explicit WorkerPool(QObject *parent);
    ~WorkerPool() override;

    // The pool of this run, or nullptr when there is none.
    static WorkerPool *instance();

    // The report as it stands: empty before the first block, then beginning with "&"
    // until the last block is in, then complete.
    QString result() const;

public slots:
    // One worker's result (its three query items).
    void finished(const QString &query);

private:
    QString report;
    int pending = 0;
    std::atomic<bool> stopping{false};
};
