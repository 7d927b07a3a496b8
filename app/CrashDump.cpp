#include "app/CrashDump.h"

#include "core/Log.h"
#include "platform/CrashHandler.h"

#include <cstdlib>

namespace CrashDump {

void install()
{
    CrashHandler::install(QString::fromLatin1(fileName), Log::filePath(),
                          CrashHandler::Texts{savedText, createFailedText, writeFailedText, libraryMissingText, entryMissingText});
}

void crashOnRequest()
{
    Log() << "User requested the Crash!";
    Log() << "Crashing!";
    // volatile keeps the compiler from proving the write undefined and dropping it.
    volatile int *nowhere = nullptr;
    *nowhere = 0;
    std::abort(); // not reached: the fault ends the process
}

} // namespace CrashDump
