#pragma once

// The launcher's crash dump: on a fault that nothing handles, "pelmora.exe.dmp" is
// written to the working directory and the log says where it went.
namespace CrashDump {
inline constexpr char fileName[] = "pelmora.exe.dmp";
inline constexpr char savedText[] = "An unhandled exception occured. Dump saved to:";
inline constexpr char createFailedText[] = "An unhandled exception occured. Error on creating dump file:";
inline constexpr char writeFailedText[] = "An unhandled exception occured. Error saving dump file:";
inline constexpr char libraryMissingText[] = "Cannot load dll dbghelp.dll";
inline constexpr char entryMissingText[] = "Cannot get address of MiniDumpWriteDump function";

// First thing in main: nothing before it is covered.
void install();

// The "-crash" self-test: logs its two lines and faults at once by a write through a null pointer.
[[noreturn]] void crashOnRequest();
} // namespace CrashDump
