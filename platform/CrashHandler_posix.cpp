// PLACEHOLDER: being written; replace entirely.
#include "platform/CrashHandler.h"
bool CrashHandler::install(const QString &, const QString &, const Texts &) { return false; }
