#pragma once

#include <QString>
#include <QTemporaryDir>

// A fresh temporary folder that is the process's working directory while this object
// lives, for code that reads and writes files relative to it. Destruction goes back to
// the previous working directory and removes the folder.
class ScratchWorkingDir {
public:
    ScratchWorkingDir();
    ~ScratchWorkingDir();
    ScratchWorkingDir(const ScratchWorkingDir &) = delete;
    ScratchWorkingDir &operator=(const ScratchWorkingDir &) = delete;

    QString path() const { return dir.path(); }
    QString filePath(const QString &name) const { return dir.filePath(name); }

private:
    QTemporaryDir dir;
    QString saved;
};
