#pragma once

// Test hooks: they let the fault tests cut an installation off at a chosen point, as a
// killed process or a power cut would.
//
// PELMORA_TEST_KILL_AFTER_MOVE=k in the environment of a launcher makes it kill itself
// (SIGKILL; on Windows TerminateProcess with the exit code of QProcess::kill(): no
// clean-up of any kind runs) right after the k-th journalled step of an
// installation or of the takeover of a new launcher. PELMORA_TEST_KILL_DURING_COPY=k
// does the same in the middle of the k-th file copy, when its content is written under
// the temporary name and not yet renamed into place. Each variable is read once, on
// first use, and removed from the environment then, so that a launcher started by this
// one does not inherit it. Without the variables nothing happens.
//
// PELMORA_TEST_NO_HARD_LINKS=1 makes the files' second names (hard links) fail as on a
// file system that has none (FAT32, exFAT), with that system's error. It is read at
// every use and stays in the environment: a launcher started by this one runs from
// the same disk.
namespace FaultInjection {

// Called by the installer after each step it has journalled.
void journalledStepDone();

// Called by a file copy between writing its temporary file and renaming it.
void copyWritten();

// Whether a hard link is to fail as where the file system has none.
bool hardLinksRefused();

} // namespace FaultInjection
