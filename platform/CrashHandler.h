#pragma once

#include <QString>

// The process's last chance when it faults: write a minidump and log where it went,
// then let the fault end the process (no dialog, no retry).
class CrashHandler {
public:
    // The log lines, each followed by a space and the dump file name.
    struct Texts {
        const char *dumpSaved;
        const char *createFailed;
        const char *writeFailed;
    };

    // Installs the handler for the whole process. `dumpFileName` is relative to the
    // working directory at the time of the crash; the dump replaces an earlier one
    // only once it is whole, is readable by the owner alone, and never goes through a
    // link that lies in its place;
    // the log lines are appended to `logFilePath` in the log's own line format.
    // Everything the handler needs is prepared here: at crash time it allocates nothing.
    static bool install(const QString &dumpFileName, const QString &logFilePath, const Texts &texts);
};
