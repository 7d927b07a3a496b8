#pragma once

#include <functional>

class QThreadPool;

// Runs job(0) … job(count - 1) on the calling thread, with up to `helpers` tasks on
// `pool` taking jobs too once the pool gives them a thread. The caller never waits for
// a helper to start: it takes every job no helper has taken, then waits only for the
// jobs helpers are running. So it is never much slower than a plain loop, even with a
// busy pool, and a helper that starts late finds nothing left and ends. Jobs may run in
// any order and at once; each must touch only what is its own.
class ParallelFor {
public:
    static void run(QThreadPool *pool, int helpers, int count, const std::function<void(int)> &job);
};
