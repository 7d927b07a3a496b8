#pragma once

#include <QString>

// The exception type of the launcher's own code, thrown by value and caught by
// reference where a decision is made. Making one is already a report: the
// constructor writes the log line and, when asked to, hands the failure to the client
// environment as an "update" record, whether or not the error is later retried,
// swallowed or shown.
class Error {
public:
    // Codes beyond the default; a download is never retried after a code of 100 or more.
    static constexpr int CacheFileOpenFailed = 101;
    static constexpr int CacheWriteFailed = 102;

    Error(const QString &message, bool report);
    Error(int code, const QString &message, bool report);

    // Sends the "update" hand-over record of this error (nothing for an empty message).
    // Never fails.
    void report() const;

    QString message;
    int code = 0;
};
