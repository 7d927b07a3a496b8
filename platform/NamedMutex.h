#pragma once

#include <QString>

#include <memory>

// A mutex that processes of the same user find by name. The process that owns it
// keeps it until it ends; the system releases it when the owner ends in any way,
// a crash or a kill included, so a waiter never waits for a dead process.
// Mutexes of different users never meet, even under the same name, and no other
// user can hold or fake one of this user's.
// Ownership is not handed down to child processes.
class NamedMutex {
public:
    enum class CreateResult {
        Created,      // it did not exist; this process owns it now
        AlreadyHeld,  // another process (or another NamedMutex of this process) owns it
        Unavailable,  // it cannot be made: nobody is known to own it (problem() says why)
    };

    explicit NamedMutex(const QString &name);
    ~NamedMutex(); // gives up ownership, if any
    NamedMutex(const NamedMutex &) = delete;
    NamedMutex &operator=(const NamedMutex &) = delete;

    const QString &name() const { return mutexName; }

    // What create() does with a mutex that exists but that nobody owns: on Windows a
    // mutex lives as long as any process holds it open, owned or not (elsewhere a
    // mutex nobody owns does not exist).
    enum class Existing {
        Take,  // own it: nobody is using it
        Leave, // count it as AlreadyHeld: it stands for the program that keeps it
    };

    // Whether a mutex of this name exists: some process owns it or, on Windows, holds
    // it open. Takes nothing.
    static bool exists(const QString &name);

    // Makes the mutex and owns it, unless somebody already does.
    CreateResult create(Existing existing = Existing::Take);

    // Waits up to timeoutMs for the current owner to let go, then owns the mutex.
    // True when this object owns it on return.
    bool wait(int timeoutMs);

    bool isOwned() const;

    // Why the mutex was Unavailable: the system's refusal, or a runtime folder that
    // another user took first. Empty otherwise.
    QString problem() const;

private:
    struct Private;
    QString mutexName;
    std::unique_ptr<Private> d;
};
