/*
 * Bytes accrue in one shared bucket as time passes, and readers draw on it through take(). A
 * reader given nothing queues with wait(), and a single-shot timer then runs serve(), which gives
 * slices in queue order until the queue is empty or less than one byte is left. The state has no
 * lock, so calls belong on the owning thread.
 */
#include "net/RateCap.h"

#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {
RateCap *instance = nullptr;
}

RateCap::RateCap(qint64 bytesPerSecond, QObject *parent)
    : QObject(parent), rate(std::max<qint64>(bytesPerSecond, 1)), burst(double(rate) * burstMs / 1000),
      turn(std::max(rate * turnMs / 1000, smallestTurn)), tokens(burst), timer(new QTimer(this))
{
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, &RateCap::serve);
    clock.start();
    instance = this;
}

RateCap::~RateCap()
{
    if (instance == this)
        instance = nullptr;
}

RateCap *RateCap::current()
{
    return instance && instance->thread() == QThread::currentThread() ? instance : nullptr;
}

qint64 RateCap::readBufferSize(qint64 uncapped) const
{
    return std::min(std::max(rate * readBufferMs / 1000, smallestReadBuffer), uncapped);
}

void RateCap::refill()
{
    const qint64 now = clock.nsecsElapsed();
    // At 100000 bytes a second, 10 ms adds 1000 tokens; anything above the burst, here 20000, is
    // lost.
    tokens = std::min(burst, tokens + double(now - lastRefillNs) * double(rate) / 1e9);
    lastRefillNs = now;
}

qint64 RateCap::take(const QObject *reader, qint64 wanted)
{
    if (wanted <= 0)
        return 0;
    refill();
    qint64 granted = std::min<qint64>(wanted, qint64(std::floor(tokens)));
    if (serving) {
        if (reader != serving)
            return 0;
        // Repeated calls within one turn share the same slice, so looping gains a reader nothing
        // extra.
        granted = std::min(granted, turnLeft);
        turnLeft -= std::max<qint64>(granted, 0);
    } else if (!waiters.isEmpty()) {
        return 0;
    }
    if (granted <= 0)
        return 0;
    tokens -= double(granted);
    return granted;
}

void RateCap::wait(QObject *reader, std::function<void()> resume)
{
    waiters.append(Waiter{reader, std::move(resume)});
    // A reader queueing again during its own turn needs no timer yet: serve() sets it after its
    // loop.
    if (!serving)
        scheduleServe();
}

void RateCap::scheduleServe()
{
    if (waiters.isEmpty() || timer->isActive())
        return;
    // Wake when one turn's worth has come in, not for every byte.
    refill();
    // At 100000 bytes a second a turn is 1000 bytes, so an empty bucket waits 10 ms.
    const double missing = std::max(0.0, double(turn) - tokens);
    const qint64 ms = qint64(std::ceil(missing * 1000 / double(rate)));
    timer->start(int(std::clamp<qint64>(ms, 1, burstMs)));
}

void RateCap::serve()
{
    refill();
    // Every round either drops a waiter or hands out at least one byte, so it ends.
    while (!waiters.isEmpty() && tokens >= 1) {
        const Waiter next = waiters.takeFirst();
        if (!next.reader)
            continue;
        serving = next.reader;
        turnLeft = turn;
        // The reader takes its slice and, with more to read, queues again at the back.
        next.resume();
        serving = nullptr;
    }
    scheduleServe();
}
