#include "platform/HeapTuning.h"

#include <QtTest>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

// The cap on the allocator's thread heaps, against real threads that all allocate at
// once. Without an application object, so that no thread of Qt's runs first.
class TestHeapTuning : public QObject {
    Q_OBJECT

    // `threads` threads that each hold some small blocks until all of them hold theirs.
    static void allocateTogether(int threads)
    {
        std::mutex lock;
        std::condition_variable allHolding;
        int holding = 0;
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([&] {
                std::vector<void *> blocks;
                for (int block = 0; block < 64; ++block)
                    blocks.push_back(std::malloc(1024));
                std::unique_lock<std::mutex> guard(lock);
                ++holding;
                allHolding.notify_all();
                allHolding.wait(guard, [&] { return holding == threads; });
                guard.unlock();
                for (void *block : blocks)
                    std::free(block);
            });
        for (std::thread &worker : workers)
            worker.join();
    }

private slots:
    void threadsShareTheCappedHeaps()
    {
        const int before = HeapTuning::threadHeapCount();
        if (before < 0)
            QSKIP("this system does not tell its heaps");
        HeapTuning::limitThreadHeaps(2);
        allocateTogether(8);
        const int after = HeapTuning::threadHeapCount();
        // Heaps made before the cap stay; the eight threads added none past it.
        QVERIFY2(after <= std::max(before, 2), qPrintable(QStringLiteral("%1 heaps, %2 before").arg(after).arg(before)));
        QVERIFY(after >= 1);
    }
};

QTEST_APPLESS_MAIN(TestHeapTuning)
#include "tst_heaptuning.moc"
