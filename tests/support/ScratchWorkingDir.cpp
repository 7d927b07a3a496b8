#include "ScratchWorkingDir.h"

#include <QDir>

ScratchWorkingDir::ScratchWorkingDir() : saved(QDir::currentPath())
{
    if (!dir.isValid() || !QDir::setCurrent(dir.path()))
        qFatal("cannot make a scratch working directory");
}

ScratchWorkingDir::~ScratchWorkingDir()
{
    // Here, before the folder is removed with the members, so the process never sits
    // in a deleted directory.
    QDir::setCurrent(saved);
}
