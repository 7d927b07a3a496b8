/*
 * Hands out loop indexes from one atomic counter to the caller and to pool tasks. A task registers
 * under the mutex before it touches the job. Once the caller finds no index left, it closes
 * registration and waits for registered tasks to leave.
 */
#include "updater/ParallelFor.h"

#include <QRunnable>
#include <QThreadPool>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

struct Shared {
    std::atomic<int> next{0};
    int count = 0;
    const std::function<void(int)> *job = nullptr; // the caller's: valid until `closed`
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
    bool closed = false;

    void takeJobs()
    {
        // The atomic increment gives no index to two threads.
        for (int index = next++; index < count; index = next++)
            (*job)(index);
    }
};

} // namespace

void ParallelFor::run(QThreadPool *pool, int helpers, int count, const std::function<void(int)> &job)
{
    if (count <= 0)
        return;
    // Shared with the tasks, as one may still be queued after run() returns.
    auto shared = std::make_shared<Shared>();
    shared->count = count;
    shared->job = &job;
    if (pool) {
        // The caller takes jobs too: count 4 with helpers 8 starts three tasks.
        for (int i = 0; i < helpers && i + 1 < count; ++i) {
            pool->start(QRunnable::create([shared] {
                {
                    const std::lock_guard<std::mutex> lock(shared->mutex);
                    if (shared->closed)
                        return; // came too late: the caller has finished and `job` is gone
                    ++shared->running;
                }
                shared->takeJobs();
                const std::lock_guard<std::mutex> lock(shared->mutex);
                if (--shared->running == 0)
                    shared->idle.notify_all();
            }));
        }
    }
    shared->takeJobs();
    std::unique_lock<std::mutex> lock(shared->mutex);
    // From here no task can register, so `running` can only fall.
    shared->closed = true;
    shared->idle.wait(lock, [&] { return shared->running == 0; });
}
