/*
 * Fixes the byte layout of a minidump as plain structs and constants, with no functions. A file
 * starts with a Header, whose directoryRva leads to an array of Directory entries; each entry
 * names a stream type and gives a Location, the size and file offset of that stream's data.
 * Streams point to further pieces in the same way, so a reader follows offsets and needs no fixed
 * order of pieces. Four-byte packing and the static assertions hold the layout in place, so
 * adding, reordering or resizing a field breaks the format.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// The minidump file format, the crash format of the launcher on every system: the
// records of the Windows debuggers' MINIDUMP_* structures, byte for byte, and the
// stream types that breakpad added for Linux processes. Only the records that the
// launcher writes are here. All numbers in the file are little-endian.

namespace md {

constexpr uint32_t signature = 0x504d444d; // "MDMP"
constexpr uint32_t version = 0xa793;

enum StreamType : uint32_t {
    ThreadListStream = 3,
    ModuleListStream = 4,
    MemoryListStream = 5,
    ExceptionStream = 6,
    SystemInfoStream = 7,
    MiscInfoStream = 15,
    LinuxMapsStream = 0x47670009,
};

constexpr uint32_t platformLinux = 0x8201;
constexpr uint32_t cvSignatureElfBuildId = 0x4270454c; // "BpEL"
constexpr uint32_t miscProcessId = 0x00000001;

#pragma pack(push, 4)
// Size first, then offset: initialisers such as {size, rva} depend on this order. The offset
// counts from the start of the file, and {0, 0} stands for a piece that is absent.
struct Location {
    uint32_t dataSize;
    uint32_t rva;
};

struct Header {
    uint32_t signature;
    uint32_t version;
    uint32_t streamCount;
    uint32_t directoryRva;
    uint32_t checksum;
    uint32_t timeDateStamp;
    uint64_t flags;
};

struct Directory {
    uint32_t streamType;
    Location location;
};

struct MemoryDescriptor {
    // Address in the crashed process, whereas memory.rva is where the copied bytes lie in the
    // file.
    uint64_t start;
    Location memory;
};

struct Thread {
    uint32_t threadId;
    uint32_t suspendCount;
    uint32_t priorityClass;
    uint32_t priority;
    uint64_t teb;
    MemoryDescriptor stack;
    Location context;
};

// The packing matters here: reserved0 starts at offset 92, which is no multiple of 8. With natural
// alignment, four bytes of padding would go in before it and the record would take 112 bytes
// instead of 108.
struct Module {
    uint64_t base;
    uint32_t size;
    uint32_t checksum;
    uint32_t timeDateStamp;
    uint32_t nameRva;
    uint32_t versionInfo[13];
    Location cvRecord;
    Location miscRecord;
    uint64_t reserved0;
    uint64_t reserved1;
};

struct Exception {
    uint32_t code;
    uint32_t flags;
    uint64_t record;
    uint64_t address;
    uint32_t parameterCount;
    uint32_t unusedAlignment;
    uint64_t information[15];
};

struct ExceptionInfo {
    uint32_t threadId;
    // Explicit filler that puts the exception at offset 8 whatever the packing.
    uint32_t alignment;
    Exception exception;
    Location context;
};

struct SystemInfo {
    uint16_t processorArchitecture;
    uint16_t processorLevel;
    uint16_t processorRevision;
    uint8_t numberOfProcessors;
    uint8_t productType;
    uint32_t majorVersion;
    uint32_t minorVersion;
    uint32_t buildNumber;
    uint32_t platformId;
    uint32_t csdVersionRva;
    uint16_t suiteMask;
    uint16_t reserved2;
    uint32_t vendorId[3];
    uint32_t versionInformation;
    uint32_t featureInformation;
    uint32_t amdExtendedCpuFeatures;
};

struct MiscInfo {
    uint32_t sizeOfInfo;
    // Says which of the later fields hold values; with miscProcessId alone, the times are not to
    // be read.
    uint32_t flags1;
    uint32_t processId;
    uint32_t processCreateTime;
    uint32_t processUserTime;
    uint32_t processKernelTime;
};

// CONTEXT of Windows on AMD64.
struct ContextAmd64 {
    uint64_t home[6];
    uint32_t contextFlags;
    uint32_t mxCsr;
    uint16_t cs, ds, es, fs, gs, ss;
    uint32_t eflags;
    uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
    uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip;
    uint8_t fltSave[512]; // the FXSAVE image, as the kernel hands it over
    uint8_t vectorRegister[26 * 16];
    uint64_t vectorControl;
    uint64_t debugControl;
    uint64_t lastBranchToRip;
    uint64_t lastBranchFromRip;
    uint64_t lastExceptionToRip;
    uint64_t lastExceptionFromRip;
};
#pragma pack(pop)

static_assert(sizeof(Header) == 32, "MINIDUMP_HEADER");
static_assert(sizeof(Directory) == 12, "MINIDUMP_DIRECTORY");
static_assert(sizeof(MemoryDescriptor) == 16, "MINIDUMP_MEMORY_DESCRIPTOR");
static_assert(sizeof(Thread) == 48, "MINIDUMP_THREAD");
static_assert(sizeof(Module) == 108, "MINIDUMP_MODULE");
static_assert(sizeof(Exception) == 152, "MINIDUMP_EXCEPTION");
static_assert(sizeof(ExceptionInfo) == 168, "MINIDUMP_EXCEPTION_STREAM");
static_assert(sizeof(SystemInfo) == 56, "MINIDUMP_SYSTEM_INFO");
static_assert(sizeof(MiscInfo) == 24, "MINIDUMP_MISC_INFO");
static_assert(sizeof(ContextAmd64) == 1232, "CONTEXT (AMD64)");
static_assert(offsetof(ContextAmd64, contextFlags) == 0x30, "CONTEXT (AMD64)");
static_assert(offsetof(ContextAmd64, rax) == 0x78, "CONTEXT (AMD64)");
static_assert(offsetof(ContextAmd64, rip) == 0xf8, "CONTEXT (AMD64)");
static_assert(offsetof(ContextAmd64, fltSave) == 0x100, "CONTEXT (AMD64)");

constexpr uint32_t contextAmd64 = 0x00100000;
// Each group flag carries the processor bit, so groups combine with a plain or: control, integer
// and segments give 0x00100007.
constexpr uint32_t contextControl = contextAmd64 | 0x1;
constexpr uint32_t contextInteger = contextAmd64 | 0x2;
constexpr uint32_t contextSegments = contextAmd64 | 0x4;
constexpr uint32_t contextFloatingPoint = contextAmd64 | 0x8;

constexpr uint16_t architectureAmd64 = 9;
constexpr uint16_t architectureUnknown = 0xffff;

} // namespace md
