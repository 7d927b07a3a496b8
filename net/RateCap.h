#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>

class QTimer;

// One cap on the rate at which every request of the process takes its answer in: a
// token bucket that all UrlReq share, so that an update leaves the rest of the player's
// link alone however many requests run side by side.
//
// A request asks take() before it reads and reads no more than it was given; given
// nothing, it waits() and stops reading, so the network layer's small buffer fills and
// the connection itself slows down. Waiting requests get their turns in order, each a
// small slice, so many parallel requests share the rate evenly and a small one is not
// stuck behind a large one.
//
// While one exists it is current() for the thread that made it (the GUI thread); a
// request on any other thread is not capped. It lives as long as the run: requests that
// wait when it goes stay held.
class RateCap : public QObject {
    Q_OBJECT
public:
    // What may pass at once after a quiet spell: small, so that a few seconds' average
    // already holds to the cap, but long enough that an event loop kept busy for a moment
    // loses nothing.
    static constexpr int burstMs = 200;
    // One request's turn while others wait: this long at the cap's rate.
    static constexpr int turnMs = 10;
    // The least a turn gives, so that a very low cap does not wake for a few bytes.
    static constexpr qint64 smallestTurn = 512;
    // What the network layer may buffer for a capped request, at this many ms of the
    // cap (within bounds): the less it holds, the sooner the server feels the cap.
    static constexpr int readBufferMs = 50;
    static constexpr qint64 smallestReadBuffer = 16 * 1024;

    RateCap(qint64 bytesPerSecond, QObject *parent);
    ~RateCap() override;

    // The cap of the calling thread, or nullptr when it has none.
    static RateCap *current();

    qint64 bytesPerSecond() const { return rate; }
    // How much of its answer the network layer should hold for one capped request;
    // never more than `uncapped`, what it would hold without a cap.
    qint64 readBufferSize(qint64 uncapped) const;

    // How many of `wanted` bytes `reader` may read now; 0: it must wait(). Whoever comes
    // while others wait gets nothing until its own turn.
    qint64 take(const QObject *reader, qint64 wanted);
    // Queues `reader` for its turn: `resume` is called once, on this thread, when there
    // is something to take (not when `reader` has gone meanwhile).
    void wait(QObject *reader, std::function<void()> resume);

private:
    struct Waiter {
        QPointer<QObject> reader;
        std::function<void()> resume;
    };

    void refill();
    void serve();
    void scheduleServe();

    const qint64 rate;
    const double burst;
    const qint64 turn;
    double tokens;
    QElapsedTimer clock;
    qint64 lastRefillNs = 0;
    QList<Waiter> waiters;
    // During serve(): whose turn it is and how much of it is left.
    const QObject *serving = nullptr;
    qint64 turnLeft = 0;
    QTimer *timer;
};
