#pragma once

// The error number that the system left for the last call of this thread that failed:
// errno here on POSIX systems, GetLastError() on Windows, whose API calls do not set
// errno. For log lines that can name nothing better than the system's last word.
int lastSystemError();
