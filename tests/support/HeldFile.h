#pragma once

#include <QString>

#include <atomic>

// A file that another program holds, as far as replacing it goes: while held, renaming
// or deleting it fails the way it fails when a game or a virus scanner has it. On
// Windows the file is opened without any sharing (ERROR_SHARING_VIOLATION); here it is
// marked immutable (EPERM, root included), which needs a file system with the mark
// (ext4, xfs, btrfs, tmpfs) and the right to set it. Released when destroyed.
class HeldFile {
public:
    explicit HeldFile(const QString &path);
    ~HeldFile();
    HeldFile(const HeldFile &) = delete;
    HeldFile &operator=(const HeldFile &) = delete;

    // Whether the hold took; when not, why (for a skip).
    bool held() const { return holding.load(); }
    QString problem() const { return why; }

    // Lets go of the file; may be called from another thread than the one that holds it.
    void release();

private:
    QString path;
    std::atomic<bool> holding{false};
    QString why;
    void *handle = nullptr; // Windows: the handle kept open
};
