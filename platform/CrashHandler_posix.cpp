#include "platform/CrashHandler.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

// The dump is a minidump, the launcher's crash format on every system, laid out the way
// breakpad writes Linux minidumps so that LLDB and the Windows debuggers open it: system
// info, the exception, the faulting thread with its registers and stack (also in the
// memory list, where debuggers look memory up), the loaded ELF images with their build
// ids (so a debugger finds the matching binaries), and /proc/self/maps.
//
// Everything after the fault runs in a signal handler: only system calls, memory that
// was set aside beforehand, and no libc function that may lock or allocate.

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "minidumps are little-endian; this writer copies as is");

namespace {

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
constexpr uint32_t contextControl = contextAmd64 | 0x1;
constexpr uint32_t contextInteger = contextAmd64 | 0x2;
constexpr uint32_t contextSegments = contextAmd64 | 0x4;
constexpr uint32_t contextFloatingPoint = contextAmd64 | 0x8;

constexpr uint16_t architectureAmd64 = 9;
constexpr uint16_t architectureUnknown = 0xffff;

} // namespace md

constexpr int handledSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Room on the stack of the thread that handles a crash, also after its own stack ran out.
constexpr size_t alternateStackSize = 128 * 1024;
// Stack kept per thread, counted from the stack pointer towards the callers.
constexpr uint64_t stackCaptureLimit = 64 * 1024;
// How far below a stack the stack pointer of an overflowed stack may lie.
constexpr uint64_t overflowReach = 1024 * 1024;
// The longest build id kept; GNU ld writes 20 bytes.
constexpr size_t maxBuildIdSize = 64;
// How long a second thread that faults waits for the first one to end the process.
constexpr int otherFaultWaitMs = 30000;

// ---- prepared at install time -------------------------------------------------------

struct Prepared {
    char dumpFileName[PATH_MAX];
    char logFilePath[PATH_MAX];
    char dumpSaved[512];
    char createFailed[512];
    char writeFailed[512];
    long utcOffsetSeconds;
    uint64_t pageSize;
    md::SystemInfo systemInfo;
    char osDescription[512];
};

Prepared prepared;
std::atomic<pid_t> handlingThread{0};

// ---- used only while handling a crash (one thread at a time) ------------------------

struct Mapping {
    uint64_t start;
    uint64_t end;
    uint64_t offset;
    uint32_t pathOffset; // into mapsText, 0 length for anonymous mappings
    uint32_t pathLength;
    bool readable;
    bool executable;
};

constexpr size_t maxMapsText = 1024 * 1024;
constexpr size_t maxMappings = 16384;
constexpr size_t maxModules = 2048;
constexpr size_t maxStringUnits = PATH_MAX + 8;

char mapsText[maxMapsText];
size_t mapsLength;
Mapping mappings[maxMappings];
size_t mappingCount;
md::Module modules[maxModules];
md::ContextAmd64 context;
char lineBuffer[PATH_MAX + 1024];
// A MINIDUMP_STRING: the byte length, the UTF-16LE units and a terminating zero unit.
struct {
    uint32_t length;
    uint16_t units[maxStringUnits + 1];
} stringBuffer;

// ---- small signal-safe helpers ------------------------------------------------------

size_t textLength(const char *text)
{
    size_t length = 0;
    while (text[length])
        ++length;
    return length;
}

void copyBytes(void *target, const void *source, size_t size)
{
    auto *to = static_cast<volatile unsigned char *>(target);
    const auto *from = static_cast<const unsigned char *>(source);
    for (size_t i = 0; i < size; ++i)
        to[i] = from[i];
}

void zeroBytes(void *target, size_t size)
{
    auto *to = static_cast<volatile unsigned char *>(target);
    for (size_t i = 0; i < size; ++i)
        to[i] = 0;
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= size_t(written);
    }
    return true;
}

pid_t currentThreadId()
{
    return pid_t(syscall(SYS_gettid));
}

// Appends to a fixed buffer; text that does not fit is cut.
struct TextBuilder {
    char *buffer;
    size_t capacity;
    size_t length = 0;

    void add(const char *text)
    {
        while (*text && length < capacity)
            buffer[length++] = *text++;
    }
    void addChar(char c)
    {
        if (length < capacity)
            buffer[length++] = c;
    }
    void addNumber(unsigned value, int digits)
    {
        char reversed[12];
        int count = 0;
        do {
            reversed[count++] = char('0' + value % 10);
            value /= 10;
        } while (value != 0 && count < 12);
        while (count < digits && count < 12)
            reversed[count++] = '0';
        while (count > 0)
            addChar(reversed[--count]);
    }
};

// The date of a day counted from 1970-01-01 (proleptic Gregorian).
void civilFromDays(int64_t days, int64_t &year, unsigned &month, unsigned &day)
{
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = unsigned(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    year = int64_t(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

// One line in the log's format ("yy.MM.dd hh:mm:ss.zzz - " text file), appended to the
// log file in one write and echoed to standard error. localtime() may lock, so the
// local time is UTC plus the offset taken at install time.
void logLine(const char *text)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t local = int64_t(now.tv_sec) + prepared.utcOffsetSeconds;
    int64_t days = local / 86400;
    int64_t seconds = local % 86400;
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    int64_t year = 0;
    unsigned month = 0, day = 0;
    civilFromDays(days, year, month, day);

    TextBuilder line{lineBuffer, sizeof(lineBuffer) - 2};
    line.addNumber(unsigned(((year % 100) + 100) % 100), 2);
    line.addChar('.');
    line.addNumber(month, 2);
    line.addChar('.');
    line.addNumber(day, 2);
    line.addChar(' ');
    line.addNumber(unsigned(seconds / 3600), 2);
    line.addChar(':');
    line.addNumber(unsigned(seconds / 60 % 60), 2);
    line.addChar(':');
    line.addNumber(unsigned(seconds % 60), 2);
    line.addChar('.');
    line.addNumber(unsigned(now.tv_nsec / 1000000), 3);
    line.add(" - ");
    line.add(text);
    line.addChar(' ');
    line.add(prepared.dumpFileName);

    // The builder leaves room for the line ends.
    char *const lineEnd = lineBuffer + line.length;
    lineEnd[0] = '\n';
    writeAll(STDERR_FILENO, lineBuffer, line.length + 1);

    lineEnd[0] = '\r';
    lineEnd[1] = '\n';
    const int fd = open(prepared.logFilePath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        writeAll(fd, lineBuffer, line.length + 2);
        close(fd);
    }
}

// ---- /proc/self/maps ----------------------------------------------------------------

bool parseHex(const char *&p, const char *end, uint64_t &value)
{
    const char *begin = p;
    value = 0;
    while (p < end) {
        const char c = *p;
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            break;
        value = value * 16 + digit;
        ++p;
    }
    return p != begin;
}

void skipField(const char *&p, const char *end)
{
    while (p < end && *p != ' ')
        ++p;
    while (p < end && *p == ' ')
        ++p;
}

// "start-end perms offset dev inode   path"
bool parseMapsLine(const char *p, const char *end, Mapping &mapping)
{
    if (!parseHex(p, end, mapping.start) || p >= end || *p++ != '-')
        return false;
    if (!parseHex(p, end, mapping.end) || p >= end || *p++ != ' ')
        return false;
    if (end - p < 5)
        return false;
    mapping.readable = p[0] == 'r';
    mapping.executable = p[2] == 'x';
    skipField(p, end); // to the offset
    if (!parseHex(p, end, mapping.offset))
        return false;
    skipField(p, end); // to the device
    skipField(p, end); // to the inode, 0 for anonymous memory
    const bool fileBacked = p < end && !(*p == '0' && (p + 1 == end || p[1] == ' '));
    skipField(p, end); // to the path
    mapping.pathOffset = uint32_t(p - mapsText);
    mapping.pathLength = uint32_t(end - p);
    if (!fileBacked || mapping.pathLength == 0 || *p != '/')
        mapping.pathLength = 0;
    return true;
}

void readMaps()
{
    mapsLength = 0;
    mappingCount = 0;
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    while (mapsLength < maxMapsText) {
        const ssize_t got = read(fd, mapsText + mapsLength, maxMapsText - mapsLength);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        mapsLength += size_t(got);
    }
    close(fd);

    const char *lineStart = mapsText;
    const char *const textEnd = mapsText + mapsLength;
    while (lineStart < textEnd && mappingCount < maxMappings) {
        const char *lineEnd = lineStart;
        while (lineEnd < textEnd && *lineEnd != '\n')
            ++lineEnd;
        if (lineEnd == textEnd)
            break; // a line cut by a full buffer
        Mapping &mapping = mappings[mappingCount];
        if (parseMapsLine(lineStart, lineEnd, mapping))
            ++mappingCount;
        lineStart = lineEnd + 1;
    }
}

const Mapping *mappingContaining(uint64_t address)
{
    for (size_t i = 0; i < mappingCount; ++i) {
        if (address >= mappings[i].start && address < mappings[i].end)
            return &mappings[i];
    }
    return nullptr;
}

bool samePath(const Mapping &a, const Mapping &b)
{
    if (a.pathLength != b.pathLength)
        return false;
    const char *x = mapsText + a.pathOffset;
    const char *y = mapsText + b.pathOffset;
    for (uint32_t i = 0; i < a.pathLength; ++i) {
        if (x[i] != y[i])
            return false;
    }
    return true;
}

// The GNU build id of the ELF image whose first page is mapped at `base`, read from
// the mapping itself (file offsets within it are addresses from `base`).
size_t findBuildId(const Mapping &first, const unsigned char *&id)
{
    const uint64_t mapped = first.end - first.start;
    const auto *image = reinterpret_cast<const unsigned char *>(first.start);
    const auto *header = reinterpret_cast<const Elf64_Ehdr *>(image);
    if (header->e_phentsize != sizeof(Elf64_Phdr) || header->e_phoff > mapped ||
        uint64_t(header->e_phnum) * sizeof(Elf64_Phdr) > mapped - header->e_phoff)
        return 0;
    const auto *programHeaders = reinterpret_cast<const Elf64_Phdr *>(image + header->e_phoff);
    for (unsigned i = 0; i < header->e_phnum; ++i) {
        const Elf64_Phdr &segment = programHeaders[i];
        if (segment.p_type != PT_NOTE || segment.p_offset > mapped ||
            segment.p_filesz > mapped - segment.p_offset)
            continue;
        const unsigned char *note = image + segment.p_offset;
        const unsigned char *const notesEnd = note + segment.p_filesz;
        while (notesEnd - note >= ptrdiff_t(sizeof(Elf64_Nhdr))) {
            const auto *noteHeader = reinterpret_cast<const Elf64_Nhdr *>(note);
            const uint64_t nameSize = (uint64_t(noteHeader->n_namesz) + 3) & ~uint64_t(3);
            const uint64_t descSize = (uint64_t(noteHeader->n_descsz) + 3) & ~uint64_t(3);
            const unsigned char *name = note + sizeof(Elf64_Nhdr);
            const unsigned char *desc = name + nameSize;
            if (nameSize > uint64_t(notesEnd - name) || descSize > uint64_t(notesEnd - desc))
                break;
            if (noteHeader->n_type == NT_GNU_BUILD_ID && noteHeader->n_namesz == 4 && name[0] == 'G' &&
                name[1] == 'N' && name[2] == 'U' && name[3] == 0 && noteHeader->n_descsz > 0) {
                id = desc;
                return noteHeader->n_descsz < maxBuildIdSize ? noteHeader->n_descsz : maxBuildIdSize;
            }
            note = desc + descSize;
        }
    }
    return 0;
}

bool isElfImage(const Mapping &first)
{
    if (!first.readable || first.end - first.start < sizeof(Elf64_Ehdr))
        return false;
    const auto *ident = reinterpret_cast<const unsigned char *>(first.start);
    return ident[EI_MAG0] == ELFMAG0 && ident[EI_MAG1] == ELFMAG1 && ident[EI_MAG2] == ELFMAG2 &&
           ident[EI_MAG3] == ELFMAG3 && ident[EI_CLASS] == ELFCLASS64;
}

// ---- the dump file ------------------------------------------------------------------

// Places the pieces of the dump one after another (8-byte aligned) and writes them at
// their place, so that a piece can point to pieces written later.
struct DumpWriter {
    int fd;
    uint32_t end = 0;
    bool ok = true;

    uint32_t reserve(size_t size)
    {
        const uint32_t rva = (end + 7u) & ~7u;
        end = uint32_t(rva + size);
        return rva;
    }

    void put(uint32_t rva, const void *data, size_t size)
    {
        const auto *bytes = static_cast<const char *>(data);
        while (size > 0) {
            const ssize_t written = pwrite(fd, bytes, size, off_t(rva));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                ok = false;
                return;
            }
            bytes += written;
            size -= size_t(written);
            rva += uint32_t(written);
        }
    }

    md::Location add(const void *data, size_t size)
    {
        const uint32_t rva = reserve(size);
        put(rva, data, size);
        return md::Location{uint32_t(size), rva};
    }

    // A MINIDUMP_STRING from UTF-8 text (invalid bytes become U+FFFD); returns its RVA.
    uint32_t addString(const char *utf8, size_t length)
    {
        size_t units = 0;
        const auto *p = reinterpret_cast<const unsigned char *>(utf8);
        const unsigned char *const end = p + length;
        while (p < end && units + 2 <= maxStringUnits) {
            uint32_t codePoint = 0xfffd;
            int extra = 0;
            uint32_t minimum = 0;
            const unsigned char lead = *p++;
            if (lead < 0x80) {
                codePoint = lead;
            } else if ((lead & 0xe0) == 0xc0) {
                codePoint = lead & 0x1f;
                extra = 1;
                minimum = 0x80;
            } else if ((lead & 0xf0) == 0xe0) {
                codePoint = lead & 0x0f;
                extra = 2;
                minimum = 0x800;
            } else if ((lead & 0xf8) == 0xf0) {
                codePoint = lead & 0x07;
                extra = 3;
                minimum = 0x10000;
            } else {
                extra = -1;
            }
            if (extra > 0) {
                int taken = 0;
                while (taken < extra && p < end && (*p & 0xc0) == 0x80) {
                    codePoint = (codePoint << 6) | (*p++ & 0x3f);
                    ++taken;
                }
                if (taken < extra || codePoint < minimum || codePoint > 0x10ffff ||
                    (codePoint >= 0xd800 && codePoint <= 0xdfff))
                    codePoint = 0xfffd;
            } else if (extra < 0) {
                codePoint = 0xfffd;
            }
            if (codePoint >= 0x10000) {
                codePoint -= 0x10000;
                stringBuffer.units[units++] = uint16_t(0xd800 + (codePoint >> 10));
                stringBuffer.units[units++] = uint16_t(0xdc00 + (codePoint & 0x3ff));
            } else {
                stringBuffer.units[units++] = uint16_t(codePoint);
            }
        }
        stringBuffer.units[units] = 0;
        stringBuffer.length = uint32_t(units * 2);
        return add(&stringBuffer, sizeof(uint32_t) + (units + 1) * 2).rva;
    }
};

struct Registers {
    uint64_t ip = 0;
    uint64_t sp = 0;
    size_t contextSize = 0; // bytes of `context` that hold the thread's registers
};

#if defined(__x86_64__)
constexpr uint16_t processorArchitecture = md::architectureAmd64;

Registers fillContext(const ucontext_t *uc)
{
    zeroBytes(&context, sizeof(context));
    const greg_t *gregs = uc->uc_mcontext.gregs;
    context.contextFlags = md::contextControl | md::contextInteger | md::contextSegments;
    const uint64_t segments = uint64_t(gregs[REG_CSGSFS]);
    context.cs = uint16_t(segments & 0xffff);
    context.gs = uint16_t((segments >> 16) & 0xffff);
    context.fs = uint16_t((segments >> 32) & 0xffff);
    context.ss = uint16_t((segments >> 48) & 0xffff);
    context.eflags = uint32_t(gregs[REG_EFL]);
    context.rax = uint64_t(gregs[REG_RAX]);
    context.rcx = uint64_t(gregs[REG_RCX]);
    context.rdx = uint64_t(gregs[REG_RDX]);
    context.rbx = uint64_t(gregs[REG_RBX]);
    context.rsp = uint64_t(gregs[REG_RSP]);
    context.rbp = uint64_t(gregs[REG_RBP]);
    context.rsi = uint64_t(gregs[REG_RSI]);
    context.rdi = uint64_t(gregs[REG_RDI]);
    context.r8 = uint64_t(gregs[REG_R8]);
    context.r9 = uint64_t(gregs[REG_R9]);
    context.r10 = uint64_t(gregs[REG_R10]);
    context.r11 = uint64_t(gregs[REG_R11]);
    context.r12 = uint64_t(gregs[REG_R12]);
    context.r13 = uint64_t(gregs[REG_R13]);
    context.r14 = uint64_t(gregs[REG_R14]);
    context.r15 = uint64_t(gregs[REG_R15]);
    context.rip = uint64_t(gregs[REG_RIP]);
    if (uc->uc_mcontext.fpregs) {
        static_assert(sizeof(*uc->uc_mcontext.fpregs) == sizeof(context.fltSave), "FXSAVE image");
        copyBytes(context.fltSave, uc->uc_mcontext.fpregs, sizeof(context.fltSave));
        context.mxCsr = uc->uc_mcontext.fpregs->mxcsr;
        context.contextFlags |= md::contextFloatingPoint;
    }
    return Registers{context.rip, context.rsp, sizeof(context)};
}
#else
// Other processors get the dump without registers: the thread, modules and maps only.
constexpr uint16_t processorArchitecture = md::architectureUnknown;

Registers fillContext(const ucontext_t *)
{
    return Registers{};
}
#endif

// The faulting thread's stack from its stack pointer up to the end of its mapping, at
// most stackCaptureLimit. A stack pointer that ran off its stack (an overflow) is
// below any mapping: then the lowest part of the stack it came from is kept instead.
bool stackRange(uint64_t sp, uint64_t &start, uint64_t &size)
{
    start = 0;
    size = 0;
    if (sp == 0)
        return false;
    const uint64_t pageSize = prepared.pageSize;
    if (const Mapping *stack = mappingContaining(sp)) {
        if (!stack->readable)
            return false;
        start = sp & ~uint64_t(pageSize - 1);
        if (start < stack->start)
            start = stack->start;
        const uint64_t end = stack->end - sp > stackCaptureLimit ? sp + stackCaptureLimit : stack->end;
        size = end - start;
        return true;
    }
    const Mapping *above = nullptr;
    for (size_t i = 0; i < mappingCount; ++i) {
        if (mappings[i].start > sp && mappings[i].start - sp <= overflowReach &&
            (!above || mappings[i].start < above->start))
            above = &mappings[i];
    }
    if (!above || !above->readable)
        return false;
    start = above->start;
    size = above->end - above->start > stackCaptureLimit ? stackCaptureLimit : above->end - above->start;
    return true;
}

size_t collectModules(DumpWriter &out)
{
    size_t count = 0;
    for (size_t i = 0; i < mappingCount && count < maxModules; ++i) {
        const Mapping &first = mappings[i];
        if (first.pathLength == 0 || first.offset != 0)
            continue;
        uint64_t end = first.end;
        bool executable = first.executable;
        for (size_t j = i + 1; j < mappingCount; ++j) {
            if (mappings[j].pathLength == 0 || !samePath(first, mappings[j]))
                continue;
            if (mappings[j].offset == 0)
                break; // the file mapped once more: another image
            if (mappings[j].end > end)
                end = mappings[j].end;
            executable = executable || mappings[j].executable;
        }
        if (!executable || !isElfImage(first))
            continue;

        md::Module &module = modules[count++];
        zeroBytes(&module, sizeof(module));
        module.base = first.start;
        module.size = uint32_t(end - first.start);
        module.nameRva = out.addString(mapsText + first.pathOffset, first.pathLength);
        const unsigned char *buildId = nullptr;
        const size_t buildIdSize = findBuildId(first, buildId);
        if (buildIdSize > 0) {
            unsigned char record[sizeof(uint32_t) + maxBuildIdSize];
            const uint32_t cvSignature = md::cvSignatureElfBuildId;
            copyBytes(record, &cvSignature, sizeof(cvSignature));
            copyBytes(record + sizeof(cvSignature), buildId, buildIdSize);
            module.cvRecord = out.add(record, sizeof(cvSignature) + buildIdSize);
        }
    }
    return count;
}

bool writeDump(int fd, int signal, const siginfo_t *info, const ucontext_t *uc)
{
    const pid_t threadId = currentThreadId();
    readMaps();
    const Registers registers = uc ? fillContext(uc) : Registers{};

    DumpWriter out{fd};
    constexpr uint32_t streamCount = 7;
    md::Directory directory[streamCount];
    zeroBytes(directory, sizeof(directory));
    uint32_t stream = 0;
    const uint32_t headerRva = out.reserve(sizeof(md::Header));
    const uint32_t directoryRva = out.reserve(sizeof(directory));

    // System: prepared at install; the OS text goes beside it.
    md::SystemInfo systemInfo = prepared.systemInfo;
    systemInfo.csdVersionRva = out.addString(prepared.osDescription, textLength(prepared.osDescription));
    directory[stream++] = {md::SystemInfoStream, out.add(&systemInfo, sizeof(systemInfo))};

    md::MiscInfo misc{};
    misc.sizeOfInfo = sizeof(misc);
    misc.flags1 = md::miscProcessId;
    misc.processId = uint32_t(getpid());
    directory[stream++] = {md::MiscInfoStream, out.add(&misc, sizeof(misc))};

    // The faulting thread: registers and stack, the stack also in the memory list
    // (which is where debuggers look memory up).
    md::Location contextLocation{0, 0};
    if (registers.contextSize > 0)
        contextLocation = out.add(&context, registers.contextSize);
    uint64_t stackStart = 0, stackSize = 0;
    md::MemoryDescriptor stackMemory{registers.sp, {0, 0}};
    if (stackRange(registers.sp, stackStart, stackSize)) {
        stackMemory.start = stackStart;
        stackMemory.memory = out.add(reinterpret_cast<const void *>(stackStart), size_t(stackSize));
    }

    md::ExceptionInfo exception{};
    exception.threadId = uint32_t(threadId);
    exception.exception.code = uint32_t(signal);
    exception.exception.flags = uint32_t(info ? info->si_code : 0);
    // A signal that the kernel raised for a fault carries the faulting address; one
    // sent by a process (abort, kill) carries a sender instead, so take the
    // instruction it stopped at.
    exception.exception.address =
        info && info->si_code > 0 ? uint64_t(uintptr_t(info->si_addr)) : registers.ip;
    exception.context = contextLocation;
    directory[stream++] = {md::ExceptionStream, out.add(&exception, sizeof(exception))};

    struct {
        uint32_t count;
        md::Thread thread;
    } threadList{};
    static_assert(sizeof(threadList) == 4 + sizeof(md::Thread), "no padding before the list");
    threadList.count = 1;
    threadList.thread.threadId = uint32_t(threadId);
    threadList.thread.stack = stackMemory;
    threadList.thread.context = contextLocation;
    directory[stream++] = {md::ThreadListStream, out.add(&threadList, sizeof(threadList))};

    struct {
        uint32_t count;
        md::MemoryDescriptor range;
    } memoryList{};
    static_assert(sizeof(memoryList) == 4 + sizeof(md::MemoryDescriptor), "no padding before the list");
    memoryList.count = stackMemory.memory.dataSize > 0 ? 1 : 0;
    memoryList.range = stackMemory;
    directory[stream++] = {
        md::MemoryListStream,
        out.add(&memoryList, sizeof(uint32_t) + memoryList.count * sizeof(md::MemoryDescriptor))};

    const uint32_t moduleCount = uint32_t(collectModules(out));
    const uint32_t moduleListSize = uint32_t(sizeof(uint32_t) + moduleCount * sizeof(md::Module));
    const uint32_t moduleListRva = out.reserve(moduleListSize);
    out.put(moduleListRva, &moduleCount, sizeof(moduleCount));
    out.put(moduleListRva + sizeof(uint32_t), modules, moduleCount * sizeof(md::Module));
    directory[stream++] = {md::ModuleListStream, {moduleListSize, moduleListRva}};

    directory[stream++] = {md::LinuxMapsStream, out.add(mapsText, mapsLength)};

    md::Header header{};
    header.signature = md::signature;
    header.version = md::version;
    header.streamCount = stream;
    header.directoryRva = directoryRva;
    header.timeDateStamp = uint32_t(time(nullptr));
    out.put(directoryRva, directory, stream * sizeof(md::Directory));
    out.put(headerRva, &header, sizeof(header));
    return out.ok;
}

// ---- the handler --------------------------------------------------------------------

void restoreDefault(int signal)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// With the default action back, a fault ends the process by itself when the handler
// returns and the instruction runs again; a signal that was sent (abort, kill) has to
// be sent once more. It stays pending until the handler returns.
void endBySignal(int signal, const siginfo_t *info)
{
    restoreDefault(signal);
    if (!info || info->si_code <= 0 || signal == SIGABRT)
        syscall(SYS_tgkill, getpid(), currentThreadId(), signal);
}

void handleCrash(int signal, siginfo_t *info, void *ucontext)
{
    const int savedErrno = errno;
    const pid_t self = currentThreadId();
    pid_t expected = 0;
    if (!handlingThread.compare_exchange_strong(expected, self)) {
        // A fault inside the handler ends the process at once. A fault of another
        // thread waits: the first one is writing the dump and then ends the process.
        if (expected != self) {
            for (int waited = 0; waited < otherFaultWaitMs; waited += 10) {
                timespec pause{0, 10 * 1000 * 1000};
                nanosleep(&pause, nullptr);
            }
        }
        endBySignal(signal, info);
        errno = savedErrno;
        return;
    }

    const int fd = open(prepared.dumpFileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        logLine(prepared.createFailed);
    } else {
        const bool written = writeDump(fd, signal, info, static_cast<const ucontext_t *>(ucontext));
        const bool closed = close(fd) == 0;
        logLine(written && closed ? prepared.dumpSaved : prepared.writeFailed);
    }
    endBySignal(signal, info);
    errno = savedErrno;
}

// ---- install ------------------------------------------------------------------------

bool copyText(char *target, size_t capacity, const char *text)
{
    const size_t length = text ? std::strlen(text) : 0;
    if (length >= capacity)
        return false;
    if (length > 0)
        std::memcpy(target, text, length);
    target[length] = 0;
    return true;
}

unsigned leadingNumber(const char *&p)
{
    unsigned value = 0;
    while (*p >= '0' && *p <= '9')
        value = value * 10 + unsigned(*p++ - '0');
    return value;
}

void prepareSystemInfo()
{
    md::SystemInfo &info = prepared.systemInfo;
    std::memset(&info, 0, sizeof(info));
    info.processorArchitecture = processorArchitecture;
    const long processors = sysconf(_SC_NPROCESSORS_CONF);
    info.numberOfProcessors = uint8_t(processors < 1 ? 1 : processors > 255 ? 255 : processors);
    info.productType = 1; // a workstation
    info.platformId = md::platformLinux;

#if defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        info.vendorId[0] = ebx;
        info.vendorId[1] = edx;
        info.vendorId[2] = ecx;
    }
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        info.versionInformation = eax;
        info.featureInformation = edx;
        unsigned family = (eax >> 8) & 0xf;
        unsigned model = (eax >> 4) & 0xf;
        if (family == 0xf)
            family += (eax >> 20) & 0xff;
        if (family >= 6)
            model |= ((eax >> 16) & 0xf) << 4;
        info.processorLevel = uint16_t(family);
        info.processorRevision = uint16_t((model << 8) | (eax & 0xf));
    }
    if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx))
        info.amdExtendedCpuFeatures = edx;
#endif

    prepared.osDescription[0] = 0;
    utsname names{};
    if (uname(&names) == 0) {
        const char *release = names.release;
        info.majorVersion = leadingNumber(release);
        if (*release == '.')
            info.minorVersion = leadingNumber(++release);
        if (*release == '.')
            info.buildNumber = leadingNumber(++release);
        TextBuilder text{prepared.osDescription, sizeof(prepared.osDescription) - 1};
        text.add(names.sysname);
        text.addChar(' ');
        text.add(names.release);
        text.addChar(' ');
        text.add(names.version);
        text.addChar(' ');
        text.add(names.machine);
        prepared.osDescription[text.length] = 0;
    }
}

bool installAlternateStack()
{
    static void *stack = nullptr;
    if (!stack) {
        void *memory =
            mmap(nullptr, alternateStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            return false;
        stack = memory;
    }
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = alternateStackSize;
    alternate.ss_flags = 0;
    return sigaltstack(&alternate, nullptr) == 0;
}

} // namespace

bool CrashHandler::install(const QString &dumpFileName, const QString &logFilePath, const Texts &texts)
{
    if (!copyText(prepared.dumpFileName, sizeof(prepared.dumpFileName),
                  QFile::encodeName(dumpFileName).constData()) ||
        !copyText(prepared.logFilePath, sizeof(prepared.logFilePath),
                  QFile::encodeName(logFilePath).constData()) ||
        !copyText(prepared.dumpSaved, sizeof(prepared.dumpSaved), texts.dumpSaved) ||
        !copyText(prepared.createFailed, sizeof(prepared.createFailed), texts.createFailed) ||
        !copyText(prepared.writeFailed, sizeof(prepared.writeFailed), texts.writeFailed))
        return false;

    const time_t now = time(nullptr);
    tm local{};
    prepared.utcOffsetSeconds = localtime_r(&now, &local) ? local.tm_gmtoff : 0;
    const long pageSize = sysconf(_SC_PAGESIZE);
    prepared.pageSize = pageSize > 0 ? uint64_t(pageSize) : 4096;
    prepareSystemInfo();

    // A stack overflow leaves no stack to run the handler on: it runs on its own.
    // (This covers the installing thread, which is the main thread.)
    const bool alternateStack = installAlternateStack();

    struct sigaction action {};
    action.sa_sigaction = handleCrash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    bool installed = true;
    for (const int signal : handledSignals)
        installed = sigaction(signal, &action, nullptr) == 0 && installed;
    return installed && alternateStack;
}
