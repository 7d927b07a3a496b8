#pragma once

#include <QString>

// Moving and copying single files with the system's own error code on failure, for
// messages that must name the error of the very call that failed.
namespace FileTransfer {

// Renames `from` to `to` in one system call (same volume only; no copy fallback).
// `to` must not exist. Returns 0, or the system's error code of the failed call.
int rename(const QString &from, const QString &to);

// Copies the content (and the permission bits) of `from` to `to`, which must not
// exist. `to` appears whole or not at all: the copy is written under the name
// `temporary` (beside it, on the same volume; whatever had that name goes first) and
// renamed into place. Returns 0, or the system's error code of the call that failed
// (nothing is left behind then). A process killed during the copy leaves `temporary`:
// the caller names it so that it can find it again.
int copy(const QString &from, const QString &to, const QString &temporary);

// Gives the file `from` the second name `to` without copying its content (a hard
// link), so that `from` stays in place, whole, while `to` keeps the same content.
// `to` must not exist. Returns 0, or the system's error code.
int keepCopy(const QString &from, const QString &to);

// Whether a code that keepCopy() returned means that the file system has no second
// names (FAT32, exFAT, some network shares), so that no retry can make one.
bool linksUnsupported(int error);

// Puts `from` in the place of `to` in one step: whoever opens `to` finds either the
// old file or the new one, never neither. Returns 0, or the system's error code.
int replace(const QString &from, const QString &to);

// Waits until the content of the file at `path` is on the disk. Returns 0, or the
// system's error code.
int syncFile(const QString &path);

// Asks the system to start writing the open file `handle`'s content to the disk now,
// without waiting for it (where there is such a request; elsewhere it does nothing).
// A later syncFileSystem() then has little left to wait for.
void startWriteBack(int handle);

// Waits until the names in the folder at `path` (files made, renamed or removed in
// it) are on the disk. Returns 0, or the system's error code.
int syncFolder(const QString &path);

// Waits until everything written to the file system that holds `path` is on the
// disk: the content of every file and every change of name. Returns 0, or the
// system's error code.
int syncFileSystem(const QString &path);

// Whether a code returned above means that the disk (or the user's quota) is full.
bool isDiskFull(int error);

// Whether a code returned above (or by lastError()) may mean that another program holds
// the file for a while (a game that is closing, a virus scanner, a backup): it is in
// use without sharing, locked, or refused for now. The same call may succeed a little
// later; a code that can mean a lasting refusal (no permission) counts as well, and
// only a wait bounded by the caller tells the two apart.
bool isHeld(int error);

// The system's code of the last failed call of this thread, for failures of Qt's own
// file classes (QFile, QSaveFile, QDir), which keep only a text: taken right after the
// call that failed, it can be given to isDiskFull() and shown as the error number.
int lastError();
// Forgets it, so that a failure that sets none is told from one that does.
void clearLastError();

} // namespace FileTransfer
