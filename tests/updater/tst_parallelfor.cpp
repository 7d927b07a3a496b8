/*
 * Runs ParallelFor::run with and without a thread pool and counts what each job index did. One
 * test checks that no job is lost or repeated and that a pool thread really takes part; the other
 * fills the pool first and checks that the caller does all the work itself.
 */
#include "updater/ParallelFor.h"

#include <QElapsedTimer>
#include <QRunnable>
#include <QSemaphore>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <QtTest>

#include <atomic>
#include <mutex>
#include <vector>

class TestParallelFor : public QObject {
    Q_OBJECT

private slots:
    void everyJobRunsOnce_data()
    {
        QTest::addColumn<bool>("withPool");
        QTest::addColumn<int>("helpers");
        QTest::addColumn<int>("count");
        QTest::newRow("no pool") << false << 1 << 100;
        QTest::newRow("one helper") << true << 1 << 1000;
        QTest::newRow("more helpers than jobs") << true << 8 << 3;
        QTest::newRow("one job") << true << 1 << 1;
        QTest::newRow("no job") << true << 1 << 0;
    }

    void everyJobRunsOnce()
    {
        QFETCH(bool, withPool);
        QFETCH(int, helpers);
        QFETCH(int, count);
        QThreadPool pool;
        pool.setMaxThreadCount(4);
        // With no jobs the vector still gets one element. The counters are atomic because jobs may
        // run on the caller and on pool threads at once.
        std::vector<std::atomic<int>> runs(size_t(qMax(count, 1)));
        std::mutex threadsLock;
        QSet<QThread *> threads;
        std::atomic<bool> helped{false};
        QThread *const caller = QThread::currentThread();
        ParallelFor::run(withPool ? &pool : nullptr, helpers, count, [&](int job) {
            runs[size_t(job)]++;
            {
                const std::lock_guard<std::mutex> lock(threadsLock);
                threads.insert(QThread::currentThread());
            }
            if (QThread::currentThread() != caller)
                helped = true;
            // The caller's first job gives a helper time to start, however loaded the machine.
            QElapsedTimer waited;
            waited.start();
            // Applies to the 1000-job row alone: job 0 sleeps in 1 ms steps until another thread
            // has run a job, for at most 10 seconds. If a helper takes job 0 itself, helped is
            // already set and nothing waits.
            while (withPool && count >= 1000 && job == 0 && !helped && waited.elapsed() < 10000)
                QThread::msleep(1);
        });
        for (int job = 0; job < count; ++job)
            QCOMPARE(runs[size_t(job)].load(), 1);
        if (!withPool)
            QCOMPARE(threads, QSet<QThread *>{caller});
        // One helper was asked for, so exactly two threads must appear: the caller and that
        // helper.
        if (withPool && count >= 1000)
            QVERIFY2(helped && threads.size() == 2, "no helper took a job");
        // The pool is declared first and so destroyed last; waiting here lets its threads finish
        // while the counters, lock and set still exist.
        pool.waitForDone();
    }

    // A pool whose threads are all taken never holds the caller up, and the helper that
    // starts afterwards finds the caller gone and touches nothing.
    void busyPoolDoesNotHoldTheCaller()
    {
        QThreadPool pool;
        pool.setMaxThreadCount(1);
        QSemaphore release;
        // Takes the pool's one thread and keeps it until release.release() below.
        pool.start(QRunnable::create([&release] { release.acquire(); }));
        int ran = 0;
        QElapsedTimer clock;
        clock.start();
        {
            // The inner block destroys this vector before the pool's thread is freed, so a job run
            // late would write to memory that is gone.
            std::vector<int> owned(50, 0);
            ParallelFor::run(&pool, 1, int(owned.size()), [&](int job) {
                owned[size_t(job)] = job + 1;
                ++ran; // only the caller runs jobs here
            });
            QCOMPARE(ran, 50);
            QCOMPARE(owned.back(), 50);
        }
        QVERIFY(clock.elapsed() < 5000);
        release.release();
        // Once the pool has drained, ran must still be 50: a helper that started late and took a
        // job would have raised it.
        QVERIFY(pool.waitForDone(5000));
        QCOMPARE(ran, 50);
    }
};

QTEST_GUILESS_MAIN(TestParallelFor)
#include "tst_parallelfor.moc"
