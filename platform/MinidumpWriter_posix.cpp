/*
 * Writes the state of a crashing process into a file descriptor as a minidump, using static
 * buffers instead of the heap. prepare() gathers the system facts beforehand; write() then reads
 * the memory maps, copies the registers and hands each piece to DumpFile, which gives it an
 * aligned offset and writes it there. The stack lookup and the module list both need the maps to
 * have been read. Pieces that others refer to are added before the records that hold their
 * offsets, while header and directory get their space first and their content last.
 */
#include "platform/MinidumpWriter_posix.h"

#include "platform/MinidumpFormat.h"
#include "platform/ProcessMaps_posix.h"
#include "platform/SignalSafe_posix.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "minidumps are little-endian; this writer copies as is");

using namespace SignalSafe;

namespace {

// Stack kept per thread, counted from the stack pointer towards the callers.
constexpr uint64_t stackCaptureLimit = 64 * 1024;
// How far below a stack the stack pointer of an overflowed stack may lie.
constexpr uint64_t overflowReach = 1024 * 1024;

// ---- prepared at install time -------------------------------------------------------

struct Prepared {
    uint64_t pageSize;
    md::SystemInfo systemInfo;
    char osDescription[512];
};

Prepared prepared;

// ---- used only while writing a dump (one thread at a time) --------------------------

constexpr size_t maxModules = 2048;
// Text never has more UTF-16 units than UTF-8 bytes, so a path of PATH_MAX bytes fits uncut.
constexpr size_t maxStringUnits = PATH_MAX + 8;

ProcessMaps maps;
// Static because 2048 entries of 108 bytes, 216 KiB, could be too much for the stack a signal
// handler runs on.
md::Module modules[maxModules];
md::ContextAmd64 context;
// A MINIDUMP_STRING: the byte length, the UTF-16LE units and a terminating zero unit.
struct {
    uint32_t length;
    uint16_t units[maxStringUnits + 1];
} stringBuffer;

// ---- the dump file ------------------------------------------------------------------

// Places the pieces of the dump one after another (8-byte aligned) and writes them at
// their place, so that a piece can point to pieces written later.
struct DumpFile {
    int fd;
    uint32_t end = 0;
    bool ok = true;

    // Hands out space without writing. The offset is rounded up to a multiple of 8: header and
    // directory end at 32 + 84 = 116, so the next piece goes to (116 + 7) & ~7 = 120.
    uint32_t reserve(size_t size)
    {
        const uint32_t rva = (end + 7u) & ~7u;
        end = uint32_t(rva + size);
        return rva;
    }

    // Writes at an absolute offset and leaves the descriptor's own position alone, so pieces can
    // go out in any order. The descriptor must be seekable, or pwrite fails.
    void put(uint32_t rva, const void *data, size_t size)
    {
        const auto *bytes = static_cast<const char *>(data);
        while (size > 0) {
            const ssize_t written = pwrite(fd, bytes, size, off_t(rva));
            if (written < 0 && errno == EINTR)
                continue;
            // A result of 0 counts as a failure too; otherwise the loop could spin without
            // progress.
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

    // Memory as it is, for the stack: through a buffer, so that a build with the
    // address sanitizer does not take the red zones between stack frames for a fault
    // of the dump itself. The handler runs once, so one static buffer serves.
    md::Location addRaw(const void *data, size_t size)
    {
        static char chunk[4096];
        const uint32_t rva = reserve(size);
        const auto *from = static_cast<const char *>(data);
        for (size_t done = 0; done < size;) {
            const size_t count = size - done < sizeof(chunk) ? size - done : sizeof(chunk);
            copyUnchecked(chunk, from + done, count);
            put(uint32_t(rva + done), chunk, count);
            done += count;
        }
        return md::Location{uint32_t(size), rva};
    }

    // Volatile byte reads: no library call (and so no sanitizer check) is made of them.
    __attribute__((no_sanitize_address)) static void copyUnchecked(char *to, const char *from, size_t count)
    {
        const volatile char *source = from;
        for (size_t i = 0; i < count; ++i)
            to[i] = source[i];
    }

    // A MINIDUMP_STRING from UTF-8 text (invalid bytes become U+FFFD); returns its RVA.
    uint32_t addString(const char *utf8, size_t length)
    {
        size_t units = 0;
        const auto *p = reinterpret_cast<const unsigned char *>(utf8);
        const unsigned char *const end = p + length;
        // Keeps room for two units, since one character may need a surrogate pair. Longer text is
        // cut between characters, and the extra array element holds the terminator.
        while (p < end && units + 2 <= maxStringUnits) {
            uint32_t codePoint = 0xfffd;
            int extra = 0;
            // Smallest code point that needs a sequence of this length. It rejects overlong forms:
            // c0 80 decodes to 0, below 0x80, and becomes U+FFFD.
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
                // Stops at the first byte that is no continuation and leaves it for the next
                // round, so a broken sequence does not swallow the character after it.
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
                // Surrogate pair: U+1F600 less 0x10000 is 0xf600; its upper bits 0x3d give 0xd83d
                // and its lower ten bits 0x200 give 0xde00.
                codePoint -= 0x10000;
                stringBuffer.units[units++] = uint16_t(0xd800 + (codePoint >> 10));
                stringBuffer.units[units++] = uint16_t(0xdc00 + (codePoint & 0x3ff));
            } else {
                stringBuffer.units[units++] = uint16_t(codePoint);
            }
        }
        stringBuffer.units[units] = 0;
        // The length is in bytes and leaves out the terminating zero, which is still written:
        // "abc" has length 6 and takes 4 + 8 = 12 bytes.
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
    // Clears what the code below does not set, such as ds, es and the debug registers.
    zeroBytes(&context, sizeof(context));
    const greg_t *gregs = uc->uc_mcontext.gregs;
    context.contextFlags = md::contextControl | md::contextInteger | md::contextSegments;
    // One 64-bit slot packs four selectors of 16 bits: 0x002b000000000033 gives cs 0x33, gs 0, fs
    // 0 and ss 0x2b.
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
    // The pointer may be null. The floating-point flag is set only when the image was copied, so
    // zeros are not passed off as register values.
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
    // contextSize 0 makes write() leave out the context, and sp 0 makes stackRange() give up.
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
    if (const ProcessMaps::Mapping *stack = maps.containing(sp)) {
        if (!stack->readable)
            return false;
        // Rounds down to the page, so bytes just below the stack pointer are kept as well:
        // 0x7ffc12345678 gives 0x7ffc12345000 with 4 KiB pages. The mask needs a page size that is
        // a power of two.
        start = sp & ~uint64_t(pageSize - 1);
        if (start < stack->start)
            start = stack->start;
        // The limit counts from sp, not from the rounded start, so the range can exceed 64 KiB by
        // almost a page: in the example above, 65536 + 0x678 = 67192 bytes.
        const uint64_t end = stack->end - sp > stackCaptureLimit ? sp + stackCaptureLimit : stack->end;
        size = end - start;
        return true;
    }
    const ProcessMaps::Mapping *above = maps.nearestAbove(sp, overflowReach);
    if (!above || !above->readable)
        return false;
    start = above->start;
    // Here the limit counts from the bottom of the stack, where the most recent frames lie.
    size = above->end - above->start > stackCaptureLimit ? stackCaptureLimit : above->end - above->start;
    return true;
}

// Joins the mappings of one file into one image. Names and build ids are written at once, while
// the records gather in modules for write() to put out as one list. Images beyond maxModules are
// left out.
size_t collectModules(DumpFile &out)
{
    size_t count = 0;
    for (size_t i = 0; i < maps.count() && count < maxModules; ++i) {
        const ProcessMaps::Mapping &first = maps.at(i);
        // An image starts at the mapping with file offset 0; anonymous memory and later segments
        // are passed over here.
        if (first.pathLength == 0 || first.offset != 0)
            continue;
        uint64_t end = first.end;
        bool executable = first.executable;
        for (size_t j = i + 1; j < maps.count(); ++j) {
            const ProcessMaps::Mapping &next = maps.at(j);
            // Mappings of other origin may lie between the segments of an image, so the search
            // goes on past them.
            if (next.pathLength == 0 || !maps.samePath(first, next))
                continue;
            if (next.offset == 0)
                break; // the file mapped once more: another image
            // A file mapped at 0x1000-0x2000 and, with an offset, at 0x2000-0x5000 becomes one
            // module with base 0x1000 and size 0x4000.
            if (next.end > end)
                end = next.end;
            executable = executable || next.executable;
        }
        if (!executable || !ProcessMaps::isElfImage(first))
            continue;

        md::Module &module = modules[count++];
        zeroBytes(&module, sizeof(module));
        module.base = first.start;
        module.size = uint32_t(end - first.start);
        module.nameRva = out.addString(maps.path(first), first.pathLength);
        const unsigned char *buildId = nullptr;
        const size_t buildIdSize = ProcessMaps::findBuildId(first, buildId);
        // Without a build id, cvRecord keeps its zeros and points to nothing.
        if (buildIdSize > 0) {
            unsigned char record[sizeof(uint32_t) + ProcessMaps::maxBuildIdSize];
            const uint32_t cvSignature = md::cvSignatureElfBuildId;
            copyBytes(record, &cvSignature, sizeof(cvSignature));
            copyBytes(record + sizeof(cvSignature), buildId, buildIdSize);
            module.cvRecord = out.add(record, sizeof(cvSignature) + buildIdSize);
        }
    }
    return count;
}

// Moves p past the digits, so the caller can look at the character that ended the number. Without
// a digit the result is 0.
unsigned leadingNumber(const char *&p)
{
    unsigned value = 0;
    while (*p >= '0' && *p <= '9')
        value = value * 10 + unsigned(*p++ - '0');
    return value;
}

} // namespace

// Asks the system beforehand, so that the signal handler need not. Facts that cannot be had stay
// zero or get a fallback.
void MinidumpWriter::prepare()
{
    const long pageSize = sysconf(_SC_PAGESIZE);
    prepared.pageSize = pageSize > 0 ? uint64_t(pageSize) : 4096;

    md::SystemInfo &info = prepared.systemInfo;
    std::memset(&info, 0, sizeof(info));
    info.processorArchitecture = processorArchitecture;
    const long processors = sysconf(_SC_NPROCESSORS_CONF);
    // The field has 8 bits: without the clamp, 256 processors would be stored as 0. A failed
    // sysconf, -1, counts as one.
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
        // The extended family counts only when the base family is 0xf; the extended model forms
        // the upper four bits. An eax of 0x00870f10 gives family 0xf + 8 = 0x17, model 0x71 and
        // stepping 0, hence revision 0x7100.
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
        // A release of 5.15.0-91-generic gives 5, 15 and 0; parts that are absent stay 0.
        info.majorVersion = leadingNumber(release);
        if (*release == '.')
            info.minorVersion = leadingNumber(++release);
        if (*release == '.')
            info.buildNumber = leadingNumber(++release);
        // One byte is held back for the zero set below at text.length.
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

// Without uc the dump has neither registers nor stack; without info the signal's code is 0. A
// failed write does not stop the later ones, so as much as possible reaches the file.
bool MinidumpWriter::write(int fd, int signal, const siginfo_t *info, const ucontext_t *uc)
{
    const pid_t threadId = currentThreadId();
    maps.read();
    const Registers registers = uc ? fillContext(uc) : Registers{};

    DumpFile out{fd};
    // Must match the number of directory entries filled below, since the array and its space in
    // the file are sized by it.
    constexpr uint32_t streamCount = 7;
    md::Directory directory[streamCount];
    zeroBytes(directory, sizeof(directory));
    uint32_t stream = 0;
    // Being the first reservation, the header gets offset 0, where readers expect it; the
    // directory follows at 32.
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
        stackMemory.memory = out.addRaw(reinterpret_cast<const void *>(stackStart), size_t(stackSize));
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
    // The four-byte packing of md::Thread gives this: with 8-byte alignment, padding would follow
    // the count and shift the entry.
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
    // Without a stack the count is 0, and just the four bytes of the count are written.
    memoryList.count = stackMemory.memory.dataSize > 0 ? 1 : 0;
    memoryList.range = stackMemory;
    directory[stream++] = {
        md::MemoryListStream,
        out.add(&memoryList, sizeof(uint32_t) + memoryList.count * sizeof(md::MemoryDescriptor))};

    // Runs before the list is reserved, as it writes names and build ids itself; their offsets are
    // then already in the records.
    const uint32_t moduleCount = uint32_t(collectModules(out));
    const uint32_t moduleListSize = uint32_t(sizeof(uint32_t) + moduleCount * sizeof(md::Module));
    const uint32_t moduleListRva = out.reserve(moduleListSize);
    out.put(moduleListRva, &moduleCount, sizeof(moduleCount));
    // The records follow the count without a gap: two modules take 4 + 216 = 220 bytes.
    out.put(moduleListRva + sizeof(uint32_t), modules, moduleCount * sizeof(md::Module));
    directory[stream++] = {md::ModuleListStream, {moduleListSize, moduleListRva}};

    directory[stream++] = {md::LinuxMapsStream, out.add(maps.text(), maps.textLength())};

    md::Header header{};
    header.signature = md::signature;
    header.version = md::version;
    header.streamCount = stream;
    header.directoryRva = directoryRva;
    header.timeDateStamp = uint32_t(time(nullptr));
    // Written last, when the streams have their places. If the process dies before this, the start
    // of a new file holds no signature, so the dump is not mistaken for a complete one.
    out.put(directoryRva, directory, stream * sizeof(md::Directory));
    out.put(headerRva, &header, sizeof(header));
    return out.ok;
}
