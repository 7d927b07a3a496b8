#pragma once

#include <QString>

// Moving and copying single files with the system's own error code on failure, for
// messages that must name the error of the very call that failed.
namespace FileTransfer {

// Renames `from` to `to` in one system call (same volume only; no copy fallback).
// `to` must not exist. Returns 0, or the system's error code of the failed call.
int rename(const QString &from, const QString &to);

// Copies the content (and the permission bits) of `from` to `to`, which must not
// exist. `to` appears whole or not at all: the copy is written under a temporary name
// beside it and renamed into place. Returns 0, or the system's error code of the
// call that failed (nothing is left behind then).
int copy(const QString &from, const QString &to);

} // namespace FileTransfer
