/*
 * Takes a snapshot of the process's own memory map and answers lookups on it. read() pulls the
 * kernel's text into one buffer and parses it line by line into a table, where a path is kept as
 * an offset into that buffer instead of a copy. The lookups scan this table, so they need a read()
 * before them and reflect only that moment. The two ELF functions leave the table aside and read
 * the mapped memory itself, and findBuildId() relies on isElfImage() having accepted the mapping
 * first.
 */
#include "platform/ProcessMaps_posix.h"

#include <cerrno>

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Leaves `p` on the first character that is no hex digit, so the caller checks the separator
// itself; false when there was no digit at all.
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

} // namespace

// "start-end perms offset dev inode   path"
bool ProcessMaps::parseLine(const char *p, const char *end, Mapping &mapping) const
{
    if (!parseHex(p, end, mapping.start) || p >= end || *p++ != '-')
        return false;
    if (!parseHex(p, end, mapping.end) || p >= end || *p++ != ' ')
        return false;
    // Four permission letters and the space after them, so p[0] and p[2] below stay inside the
    // line.
    if (end - p < 5)
        return false;
    mapping.readable = p[0] == 'r';
    mapping.executable = p[2] == 'x';
    skipField(p, end); // to the offset
    if (!parseHex(p, end, mapping.offset))
        return false;
    // parseHex() stopped on the space after the offset, so this call skips only spaces, while the
    // next one skips the device itself.
    skipField(p, end); // to the device
    skipField(p, end); // to the inode, 0 for anonymous memory
    // A lone "0" means no file; an inode such as "1048" or "07" does not match.
    const bool fileBacked = p < end && !(*p == '0' && (p + 1 == end || p[1] == ' '));
    skipField(p, end); // to the path
    mapping.pathOffset = uint32_t(p - mapsText);
    mapping.pathLength = uint32_t(end - p);
    // The length is tested before *p, which would otherwise be read at the line's end. Names such
    // as "[stack]" end up with length 0 too.
    if (!fileBacked || mapping.pathLength == 0 || *p != '/')
        mapping.pathLength = 0;
    return true;
}

void ProcessMaps::read()
{
    // Cleared before the open, so a failed open leaves an empty map and not the previous one.
    mapsLength = 0;
    mappingCount = 0;
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // One read may return only part of the list, so it goes on until end of file, an error or a
    // full buffer; what arrived before an error is still parsed.
    while (mapsLength < maxText) {
        const ssize_t got = ::read(fd, mapsText + mapsLength, maxText - mapsLength);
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
        // Parsed in place: a rejected line does not advance the count, and the next line
        // overwrites its slot.
        Mapping &mapping = mappings[mappingCount];
        if (parseLine(lineStart, lineEnd, mapping))
            ++mappingCount;
        lineStart = lineEnd + 1;
    }
}

const ProcessMaps::Mapping *ProcessMaps::containing(uint64_t address) const
{
    for (size_t i = 0; i < mappingCount; ++i) {
        // `end` is exclusive: 0x1000-0x2000 holds 0x1fff but not 0x2000.
        if (address >= mappings[i].start && address < mappings[i].end)
            return &mappings[i];
    }
    return nullptr;
}

const ProcessMaps::Mapping *ProcessMaps::nearestAbove(uint64_t address, uint64_t reach) const
{
    const Mapping *above = nullptr;
    for (size_t i = 0; i < mappingCount; ++i) {
        // The first test keeps the subtraction from wrapping below zero. With address 0x1000 and
        // reach 0x500, a start of 0x1500 still counts.
        if (mappings[i].start > address && mappings[i].start - address <= reach &&
            (!above || mappings[i].start < above->start))
            above = &mappings[i];
    }
    return above;
}

// Two mappings without a path compare equal, both lengths being 0.
bool ProcessMaps::samePath(const Mapping &a, const Mapping &b) const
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

// File offsets within the first mapping are addresses from its start.
size_t ProcessMaps::findBuildId(const Mapping &first, const unsigned char *&id)
{
    const uint64_t mapped = first.end - first.start;
    const auto *image = reinterpret_cast<const unsigned char *>(first.start);
    const auto *header = reinterpret_cast<const Elf64_Ehdr *>(image);
    // e_phoff is compared first, so that `mapped - e_phoff` cannot wrap; the table must lie wholly
    // within this mapping.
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
            // Name and descriptor are padded to 4 bytes: 5 becomes 8, 20 stays 20. Widening before
            // the addition keeps a huge size from wrapping to a small one.
            const uint64_t nameSize = (uint64_t(noteHeader->n_namesz) + 3) & ~uint64_t(3);
            const uint64_t descSize = (uint64_t(noteHeader->n_descsz) + 3) & ~uint64_t(3);
            const unsigned char *name = note + sizeof(Elf64_Nhdr);
            const unsigned char *desc = name + nameSize;
            if (nameSize > uint64_t(notesEnd - name) || descSize > uint64_t(notesEnd - desc))
                break;
            if (noteHeader->n_type == NT_GNU_BUILD_ID && noteHeader->n_namesz == 4 && name[0] == 'G' &&
                name[1] == 'N' && name[2] == 'U' && name[3] == 0 && noteHeader->n_descsz > 0) {
                // Points into the mapped image, so it is valid only while that stays mapped. On a
                // return of 0 `id` is left untouched.
                id = desc;
                return noteHeader->n_descsz < maxBuildIdSize ? noteHeader->n_descsz : maxBuildIdSize;
            }
            note = desc + descSize;
        }
    }
    return 0;
}

bool ProcessMaps::isElfImage(const Mapping &first)
{
    // Checked before any access through `start`, since reading an unreadable mapping would fault.
    if (!first.readable || first.end - first.start < sizeof(Elf64_Ehdr))
        return false;
    const auto *ident = reinterpret_cast<const unsigned char *>(first.start);
    return ident[EI_MAG0] == ELFMAG0 && ident[EI_MAG1] == ELFMAG1 && ident[EI_MAG2] == ELFMAG2 &&
           ident[EI_MAG3] == ELFMAG3 && ident[EI_CLASS] == ELFCLASS64;
}
