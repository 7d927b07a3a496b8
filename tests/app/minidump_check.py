#!/usr/bin/env python3
"""Reads a minidump from the published layout alone (nothing shared with the launcher's
writer), checks that it is whole, and checks that it describes the fault it was written for.

Prints one "key=value" line per fact, then "OK"; on the first problem prints
"FAIL: <reason>" and exits with 1. Options name what the caller expects.
"""

import argparse
import os
import struct
import sys

SIGNATURE = 0x504D444D  # "MDMP"
VERSION = 0xA793

THREAD_LIST = 3
MODULE_LIST = 4
MEMORY_LIST = 5
EXCEPTION = 6
SYSTEM_INFO = 7
MISC_INFO = 15
LINUX_MAPS = 0x47670009

CONTEXT_AMD64_SIZE = 1232
CONTEXT_AMD64 = 0x00100000
CONTEXT_CONTROL = 0x1
CONTEXT_INTEGER = 0x2
RSP_OFFSET = 0x98
RIP_OFFSET = 0xF8
ARCH_AMD64 = 9

BUILD_ID_CV = 0x4270454C  # "BpEL"
NT_GNU_BUILD_ID = 3


class Bad(Exception):
    pass


class Dump:
    def __init__(self, data):
        self.data = data
        self.extent = 0  # end of the last byte that something points to

    def take(self, offset, size, what):
        if offset < 0 or size < 0 or offset + size > len(self.data):
            raise Bad("%s (%d bytes at %d) lies outside the file of %d bytes" % (what, size, offset, len(self.data)))
        self.extent = max(self.extent, offset + size)
        return self.data[offset:offset + size]

    def unpack(self, fmt, offset, what):
        return struct.unpack("<" + fmt, self.take(offset, struct.calcsize("<" + fmt), what))

    def location(self, descriptor, what):
        size, rva = descriptor
        if size == 0:
            return b""
        return self.take(rva, size, what)

    def string(self, rva, what):
        (length,) = self.unpack("I", rva, what + " length")
        if length % 2:
            raise Bad("%s has an odd byte length %d" % (what, length))
        raw = self.take(rva + 4, length + 2, what)
        if raw[-2:] != b"\0\0":
            raise Bad("%s is not zero-terminated" % what)
        return raw[:-2].decode("utf-16-le")


def list_stream(dump, data, item_size, what):
    if len(data) < 4:
        raise Bad("%s stream is too short" % what)
    (count,) = struct.unpack_from("<I", data, 0)
    for header in (4, 8):  # some writers pad the count to 8 bytes
        if header + count * item_size == len(data):
            return [data[header + i * item_size:header + (i + 1) * item_size] for i in range(count)]
    raise Bad("%s stream of %d bytes does not hold %d entries of %d bytes" % (what, len(data), count, item_size))


def elf_build_id(path):
    """The GNU build id of an ELF file, from its program headers' notes."""
    with open(path, "rb") as f:
        image = f.read()
    if image[:4] != b"\x7fELF" or image[4] != 2:
        raise Bad("%s is not a 64-bit ELF file" % path)
    (phoff,) = struct.unpack_from("<Q", image, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", image, 0x36)
    for i in range(phnum):
        p_type, _, p_offset, _, _, p_filesz = struct.unpack_from("<IIQQQQ", image, phoff + i * phentsize)
        if p_type != 4:  # PT_NOTE
            continue
        pos, end = p_offset, p_offset + p_filesz
        while pos + 12 <= end:
            namesz, descsz, ntype = struct.unpack_from("<III", image, pos)
            name_at = pos + 12
            desc_at = name_at + ((namesz + 3) & ~3)
            if ntype == NT_GNU_BUILD_ID and image[name_at:name_at + namesz] == b"GNU\0":
                return image[desc_at:desc_at + descsz]
            pos = desc_at + ((descsz + 3) & ~3)
    return None


def check(args):
    with open(args.dump, "rb") as f:
        dump = Dump(f.read())
    say = lambda key, value: print("%s=%s" % (key, value))

    signature, version, stream_count, directory_rva, _checksum, timestamp, flags = dump.unpack(
        "IIIIIIQ", 0, "header")
    if signature != SIGNATURE:
        raise Bad("signature is 0x%08x, not MDMP" % signature)
    if version & 0xFFFF != VERSION:
        raise Bad("version is 0x%x" % version)
    say("signature", "MDMP")
    say("timestamp", timestamp)
    say("flags", flags)

    streams = {}
    for i in range(stream_count):
        stream_type, size, rva = dump.unpack("III", directory_rva + 12 * i, "directory entry %d" % i)
        if stream_type == 0:
            continue
        if stream_type in streams:
            raise Bad("stream type %d appears twice" % stream_type)
        streams[stream_type] = dump.location((size, rva), "stream %d" % stream_type)
    say("streams", ",".join("%d" % t for t in sorted(streams)))
    for required in (SYSTEM_INFO, EXCEPTION, THREAD_LIST, MODULE_LIST, MEMORY_LIST):
        if required not in streams:
            raise Bad("stream %d is missing" % required)

    system = streams[SYSTEM_INFO]
    if len(system) != 56:
        raise Bad("system info has %d bytes, not 56" % len(system))
    arch, = struct.unpack_from("<H", system, 0)
    processors = system[6]
    platform_id, csd_rva = struct.unpack_from("<II", system, 20)
    say("architecture", arch)
    say("processors", processors)
    say("platform", "0x%x" % platform_id)
    say("os", dump.string(csd_rva, "OS version text"))
    if processors < 1:
        raise Bad("no processors")

    if MISC_INFO in streams:
        misc = streams[MISC_INFO]
        if len(misc) < 24:
            raise Bad("misc info is too short")
        size_of_info, flags1, pid = struct.unpack_from("<III", misc, 0)
        if size_of_info != len(misc):
            raise Bad("misc info says %d bytes, holds %d" % (size_of_info, len(misc)))
        if flags1 & 1:
            say("pid", pid)

    exception = streams[EXCEPTION]
    if len(exception) != 168:
        raise Bad("exception stream has %d bytes, not 168" % len(exception))
    thread_id, = struct.unpack_from("<I", exception, 0)
    code, exception_flags, _record, address = struct.unpack_from("<IIQQ", exception, 8)
    exception_context = struct.unpack_from("<II", exception, 160)
    say("thread_id", thread_id)
    say("exception_code", code)
    say("exception_flags", exception_flags)
    say("exception_address", "0x%x" % address)

    threads = {}
    for raw in list_stream(dump, streams[THREAD_LIST], 48, "thread list"):
        tid, _suspend, _priority_class, _priority, _teb, stack_start, stack_size, stack_rva, ctx_size, ctx_rva = \
            struct.unpack("<IIIIQQIIII", raw)
        stack = dump.location((stack_size, stack_rva), "stack of thread %d" % tid)
        context = dump.location((ctx_size, ctx_rva), "context of thread %d" % tid)
        threads[tid] = (stack_start, stack, context)
    say("threads", len(threads))
    if thread_id not in threads:
        raise Bad("the faulting thread %d is not in the thread list" % thread_id)
    stack_start, stack, context = threads[thread_id]
    if dump.location(exception_context, "exception context") != context:
        raise Bad("the exception's context differs from the thread's")

    if arch == ARCH_AMD64:
        if len(context) != CONTEXT_AMD64_SIZE:
            raise Bad("context has %d bytes, not %d" % (len(context), CONTEXT_AMD64_SIZE))
        (context_flags,) = struct.unpack_from("<I", context, 0x30)
        wanted = CONTEXT_AMD64 | CONTEXT_CONTROL | CONTEXT_INTEGER
        if context_flags & wanted != wanted:
            raise Bad("context flags 0x%x lack control and integer registers" % context_flags)
        (sp,) = struct.unpack_from("<Q", context, RSP_OFFSET)
        (ip,) = struct.unpack_from("<Q", context, RIP_OFFSET)
        say("context_flags", "0x%x" % context_flags)
    else:
        raise Bad("architecture %d is not checked here" % arch)
    say("ip", "0x%x" % ip)
    say("sp", "0x%x" % sp)
    say("stack_start", "0x%x" % stack_start)
    say("stack_size", len(stack))
    sp_in_stack = stack_start <= sp < stack_start + len(stack)
    say("sp_in_stack", "yes" if sp_in_stack else "no")

    memory = []
    for raw in list_stream(dump, streams[MEMORY_LIST], 16, "memory list"):
        start, size, rva = struct.unpack("<QII", raw)
        memory.append((start, dump.location((size, rva), "memory at 0x%x" % start)))
    if stack and not any(start <= stack_start and stack_start + len(stack) <= start + len(data)
                         and data[stack_start - start:stack_start - start + len(stack)] == stack
                         for start, data in memory):
        raise Bad("the thread's stack is not in the memory list")

    modules = []
    for raw in list_stream(dump, streams[MODULE_LIST], 108, "module list"):
        base, size, _checksum, _time, name_rva = struct.unpack_from("<QIIII", raw, 0)
        cv_size, cv_rva = struct.unpack_from("<II", raw, 76)
        name = dump.string(name_rva, "module name")
        build_id = None
        cv = dump.location((cv_size, cv_rva), "CodeView record of " + name)
        if len(cv) >= 4 and struct.unpack_from("<I", cv, 0)[0] == BUILD_ID_CV:
            build_id = cv[4:]
        if size == 0:
            raise Bad("module %s has no size" % name)
        modules.append((base, size, name, build_id))
    say("modules", len(modules))
    for (base_a, size_a, name_a, _), (base_b, size_b, name_b, _) in zip(sorted(modules), sorted(modules)[1:]):
        if base_a + size_a > base_b:
            raise Bad("modules %s and %s overlap" % (name_a, name_b))
    ip_module = next((m for m in modules if m[0] <= ip < m[0] + m[1]), None)
    say("ip_module", ip_module[2] if ip_module else "")

    if LINUX_MAPS in streams:
        maps = streams[LINUX_MAPS].decode("utf-8", "replace")
        say("maps_lines", len(maps.splitlines()))

    say("file_size", len(dump.data))
    say("trailing", len(dump.data) - dump.extent)

    if args.code is not None and code != args.code:
        raise Bad("exception code %d, expected %d" % (code, args.code))
    if args.module is not None:
        if not ip_module:
            raise Bad("the instruction pointer 0x%x lies in no module" % ip)
        if os.path.basename(ip_module[2]) != args.module:
            raise Bad("the instruction pointer lies in %s, not %s" % (ip_module[2], args.module))
    if args.sp_in_stack and not sp_in_stack:
        raise Bad("the stack memory 0x%x+%d does not hold the stack pointer 0x%x" % (stack_start, len(stack), sp))
    if args.exact and dump.extent != len(dump.data):
        raise Bad("%d bytes after the last data" % (len(dump.data) - dump.extent))
    if args.exe:
        wanted_id = elf_build_id(args.exe)
        matching = [m for m in modules if os.path.basename(m[2]) == os.path.basename(args.exe)]
        if not matching:
            raise Bad("no module named %s" % os.path.basename(args.exe))
        if wanted_id is None or matching[0][3] != wanted_id:
            raise Bad("the module's build id %s differs from the file's %s" % (
                matching[0][3].hex() if matching[0][3] else None, wanted_id.hex() if wanted_id else None))
        say("build_id", wanted_id.hex())


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("dump")
    parser.add_argument("--code", type=int, help="expected exception code (the signal number)")
    parser.add_argument("--module", help="file name of the module that must hold the instruction pointer")
    parser.add_argument("--sp-in-stack", action="store_true", help="the stack memory must hold the stack pointer")
    parser.add_argument("--exact", action="store_true", help="no bytes may follow the last data")
    parser.add_argument("--exe", help="an ELF file whose build id its module must carry")
    args = parser.parse_args()
    try:
        check(args)
    except (Bad, struct.error, UnicodeDecodeError, OSError) as error:
        print("FAIL: %s" % error)
        return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
