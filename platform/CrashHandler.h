#pragma once

#include <QString>

// The process's last chance when it faults: write a minidump and log where it went,
// then let the fault end the process (no dialog, no retry). A fault whose dump could
// not be written goes on to the system's own handling (on Windows, its error report).
class CrashHandler {
public:
    // The log lines: the first three each followed by a space and the dump file name,
    // the last two as they stand (where the system's dump writer is a library of its
    // own, which may be missing: DbgHelp on Windows).
    struct Texts {
        const char *dumpSaved;
        const char *createFailed;
        const char *writeFailed;
        const char *libraryMissing;
        const char *entryMissing;
    };

    // Installs the handler for the whole process. `dumpFileName` is relative to the
    // working directory at the time of the crash; the dump replaces an earlier one
    // only once it is whole, is readable by the owner alone, and never goes through a
    // link that lies in its place;
    // the log lines are appended to `logFilePath` in the log's own line format.
    // Everything the handler needs is prepared here: at crash time it allocates nothing.
    static bool install(const QString &dumpFileName, const QString &logFilePath, const Texts &texts);
};
