/*
 * Both constructors log first and report second, so the log line is there even when no record can
 * be written.
 */
#include "handover/Error.h"

#include "core/Log.h"
#include "handover/HandOverMessage.h"

Error::Error(const QString &message, bool report) : message(message)
{
    Log() << "Exception" << message;
    // The parameter hides the method of the same name, hence the explicit this.
    if (report)
        this->report();
}

Error::Error(int code, const QString &message, bool report) : message(message), code(code)
{
    Log() << "Exception" << code << message;
    if (report)
        this->report();
}

void Error::report() const
{
    if (message.isEmpty())
        return;
    HandOverMessage record;
    record.params.insert(QStringLiteral("action"), QStringLiteral("update"));
    record.params.insert(QStringLiteral("error"), 1); // a number, not text: the peers compare it as one
    record.params.insert(QStringLiteral("error_text"), message);
    record.send();
}
