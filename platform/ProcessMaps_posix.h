#pragma once

#include <cstddef>
#include <cstdint>

// The memory map of the running process as /proc/self/maps lists it, and the ELF
// images mapped in it, read from inside a crash handler: with system calls only, into
// storage of fixed size that the object holds itself. Meant as an object of static
// storage duration, so that nothing is allocated at crash time.
class ProcessMaps {
public:
    struct Mapping {
        uint64_t start;
        uint64_t end;
        uint64_t offset;
        uint32_t pathOffset; // into the maps text; length 0 for anonymous mappings
        uint32_t pathLength;
        bool readable;
        bool executable;
    };

    static constexpr size_t maxText = 1024 * 1024;
    static constexpr size_t maxMappings = 16384;
    // The longest build id kept; GNU ld writes 20 bytes.
    static constexpr size_t maxBuildIdSize = 64;

    // Reads the list anew. What does not fit into maxText or maxMappings is left out.
    void read();

    // The text as read, for the dump's own copy of it.
    const char *text() const { return mapsText; }
    size_t textLength() const { return mapsLength; }

    size_t count() const { return mappingCount; }
    const Mapping &at(size_t index) const { return mappings[index]; }
    const char *path(const Mapping &mapping) const { return mapsText + mapping.pathOffset; }
    bool samePath(const Mapping &a, const Mapping &b) const;

    const Mapping *containing(uint64_t address) const;
    // The lowest mapping that starts above `address`, at most `reach` bytes above it.
    const Mapping *nearestAbove(uint64_t address, uint64_t reach) const;

    // Whether `first`, a mapping at file offset 0, maps the start of a 64-bit ELF image.
    static bool isElfImage(const Mapping &first);
    // The GNU build id of that image (at most maxBuildIdSize bytes), read from the
    // mapping itself; 0 when it has none.
    static size_t findBuildId(const Mapping &first, const unsigned char *&id);

private:
    bool parseLine(const char *p, const char *end, Mapping &mapping) const;

    // No initialisers: static storage starts zeroed, and read() sets both counts.
    char mapsText[maxText];
    size_t mapsLength;
    Mapping mappings[maxMappings];
    size_t mappingCount;
};
