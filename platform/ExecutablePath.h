#pragma once

#include <QString>

// Absolute path of the running executable, as the operating system knows it.
// Works before any Qt application object exists (the crash handler and the log
// need it that early). Empty only when the system cannot tell.
QString executableFilePath();
