#pragma once

// A test hook, and the only one: it lets the fault tests cut an installation off at a
// chosen point, as a killed process or a power cut would.
//
// PELMORA_TEST_KILL_AFTER_MOVE=k in the environment of a launcher makes it kill itself
// (SIGKILL; on Windows TerminateProcess with the exit code of QProcess::kill(): no
// clean-up of any kind runs) right after the k-th journalled step of an
// installation or of the takeover of a new launcher. The variable is read once, on
// the first step, and removed from the environment then, so that a launcher started
// by this one does not inherit it. Without the variable nothing happens.
namespace FaultInjection {

// Called by the installer after each step it has journalled.
void journalledStepDone();

} // namespace FaultInjection
