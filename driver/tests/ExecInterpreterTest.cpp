#include "driver/kernel/ExecInterpreter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "platform/ByteReader.h"
#include "driver/kernel/ExecInterpreterCache.h"
#include "foundation/testing/TempDir.h"
#include "platform/Descriptor.h"

namespace gardelin::driver::kernel {
namespace {

std::vector<uint8_t> Bytes(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// A minimal little-endian ELF with one PT_INTERP entry (and a PT_LOAD before it).
std::vector<uint8_t> Elf(bool wide, const std::string& interpreter, bool terminate = true) {
    std::vector<uint8_t> bytes;
    ByteWriter writer(&bytes);
    const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', static_cast<uint8_t>(wide ? 2 : 1), 1, 1};
    for (uint8_t byte : ident) writer.WriteU8(byte);
    const size_t headerSize = wide ? 64 : 52;
    const size_t entrySize = wide ? 56 : 32;
    const size_t textAt = headerSize + 2 * entrySize;
    const size_t textSize = interpreter.size() + (terminate ? 1 : 0);
    writer.WriteU16(2);   // e_type
    writer.WriteU16(62);  // e_machine
    writer.WriteU32(1);   // e_version
    if (wide) {
        writer.WriteU64(0);           // e_entry
        writer.WriteU64(headerSize);  // e_phoff
        writer.WriteU64(0);           // e_shoff
    } else {
        writer.WriteU32(0);
        writer.WriteU32(static_cast<uint32_t>(headerSize));
        writer.WriteU32(0);
    }
    writer.WriteU32(0);  // e_flags
    writer.WriteU16(static_cast<uint16_t>(headerSize));
    writer.WriteU16(static_cast<uint16_t>(entrySize));
    writer.WriteU16(2);  // e_phnum
    writer.WriteU16(0);
    writer.WriteU16(0);
    writer.WriteU16(0);
    for (uint32_t type : {1u, 3u}) {
        const uint64_t offset = type == 3 ? textAt : 0;
        const uint64_t size = type == 3 ? textSize : 0;
        writer.WriteU32(type);
        if (wide) {
            writer.WriteU32(0);
            writer.WriteU64(offset);
            writer.WriteU64(0);
            writer.WriteU64(0);
            writer.WriteU64(size);
            writer.WriteU64(size);
            writer.WriteU64(1);
        } else {
            writer.WriteU32(static_cast<uint32_t>(offset));
            writer.WriteU32(0);
            writer.WriteU32(0);
            writer.WriteU32(static_cast<uint32_t>(size));
            writer.WriteU32(static_cast<uint32_t>(size));
            writer.WriteU32(0);
            writer.WriteU32(1);
        }
    }
    for (char c : interpreter) writer.WriteU8(static_cast<uint8_t>(c));
    if (terminate) writer.WriteU8(0);
    return bytes;
}

TEST(ExecInterpreterTest, NamesTheInterpreterOfScriptsAndElfFilesAndNothingElse) {
    struct Case {
        const char* label;
        std::vector<uint8_t> bytes;
        const char* expected;  // null: none
    };
    std::vector<uint8_t> cutShort = Elf(true, "/lib64/ld-linux-x86-64.so.2");
    cutShort.resize(70);
    const Case cases[] = {
        {"shell script", Bytes("#!/bin/sh\necho hi\n"), "/bin/sh"},
        {"blanks and an argument", Bytes("#! \t/usr/bin/env python3\n"), "/usr/bin/env"},
        {"relative interpreter", Bytes("#!sh\n"), nullptr},
        {"line cut off by the end of the bytes", Bytes("#!/bin/sh"), nullptr},
        {"no interpreter", Bytes("#!\n"), nullptr},
        {"64-bit ELF", Elf(true, "/lib64/ld-linux-x86-64.so.2"), "/lib64/ld-linux-x86-64.so.2"},
        {"32-bit ELF", Elf(false, "/lib/ld-linux.so.2"), "/lib/ld-linux.so.2"},
        {"interpreter path without its NUL", Elf(true, "/lib64/ld.so", false), nullptr},
        {"relative interpreter path", Elf(true, "ld.so"), nullptr},
        {"program headers cut off", cutShort, nullptr},
        {"plain text", Bytes("hello"), nullptr},
        {"empty", {}, nullptr},
    };
    for (const Case& c : cases) {
        std::string interpreter = "stale";
        const bool found = ParseExecInterpreter(c.bytes, &interpreter);
        EXPECT_EQ(found, c.expected != nullptr) << c.label;
        EXPECT_EQ(interpreter, c.expected != nullptr ? c.expected : "") << c.label;
    }
}

TEST(ExecInterpreterTest, ReadsTheRunningProgramsLoaderFromItsDescriptor) {
    Platform::Descriptor fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.Get(), 0);
    std::string interpreter;
    // The test binary is dynamically linked: its loader is an absolute path that exists.
    ASSERT_TRUE(ReadExecInterpreter(fd.Get(), &interpreter));
    EXPECT_EQ(::access(interpreter.c_str(), F_OK), 0) << interpreter;
    EXPECT_EQ(::lseek(fd.Get(), 0, SEEK_CUR), 0);
}

void WriteFile(const std::string& path, std::string_view text) {
    Platform::Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
    ASSERT_GE(fd.Get(), 0) << path;
    ASSERT_EQ(::write(fd.Get(), text.data(), text.size()), static_cast<ssize_t>(text.size())) << path;
}

// What the exec feed hands the cache for the file at `path`: an open descriptor and its fstat.
// `aged` moves the change time 10 s back, as for a file written long before its exec (the
// same shift each time, so one version keeps one key).
struct Opened {
    Platform::Descriptor fd;
    struct stat facts {};
};
Opened Open(const std::string& path, bool aged = true) {
    Opened opened;
    opened.fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_GE(opened.fd.Get(), 0) << path;
    EXPECT_EQ(::fstat(opened.fd.Get(), &opened.facts), 0) << path;
    if (aged) opened.facts.st_ctim.tv_sec -= 10;
    return opened;
}

std::string InterpreterOf(ExecInterpreterCache& cache, const std::string& path, bool aged = true) {
    Opened opened = Open(path, aged);
    std::string interpreter;
    if (!cache.Interpreter(opened.fd.Get(), opened.facts, &interpreter)) return "(none)";
    return interpreter;
}

TEST(ExecInterpreterCacheTest, ReadsEachVersionOfAFileOnceAndAReplacedOrRewrittenOneAgain) {
    testing::TempDir dir("exec-interpreter-cache");
    const std::string program = dir / "program";
    ExecInterpreterCache cache;
    struct Step {
        const char* label;
        const char* write;        // new content of `program` (in place), or null
        const char* replaceWith;  // content of a new file renamed over `program`, or null
        const char* expected;
        uint64_t reads;  // headers read so far
    } steps[] = {
        {"first exec reads the header", "#!/bin/sh\n", nullptr, "/bin/sh", 1},
        {"the same version again is not read", nullptr, nullptr, "/bin/sh", 1},
        {"rewritten in place", "#!/usr/bin/env python3\n", nullptr, "/usr/bin/env", 2},
        {"replaced at its path", nullptr, "#!/bin/bash -e\n", "/bin/bash", 3},
        {"the replacement again", nullptr, nullptr, "/bin/bash", 3},
        {"a file naming nothing is remembered too", "plain text\n", nullptr, "(none)", 4},
        {"and not read again", nullptr, nullptr, "(none)", 4},
    };
    for (const Step& step : steps) {
        if (step.write != nullptr) WriteFile(program, step.write);
        if (step.replaceWith != nullptr) {
            WriteFile(dir / "next", step.replaceWith);
            ASSERT_EQ(std::rename((dir / "next").c_str(), program.c_str()), 0);
        }
        EXPECT_EQ(InterpreterOf(cache, program), step.expected) << step.label;
        EXPECT_EQ(cache.Reads(), step.reads) << step.label;
    }
}

TEST(ExecInterpreterCacheTest, KeepsNothingOfAFileStillBeingWrittenAndForgetsTheOldestPastItsCapacity) {
    testing::TempDir dir("exec-interpreter-cache");
    // Just written: a rewrite within the same clock tick could leave its version as it is, so
    // each exec reads it.
    ExecInterpreterCache fresh;
    WriteFile(dir / "new", "#!/bin/sh\n");
    EXPECT_EQ(InterpreterOf(fresh, dir / "new", false), "/bin/sh");
    EXPECT_EQ(InterpreterOf(fresh, dir / "new", false), "/bin/sh");
    EXPECT_EQ(fresh.Reads(), 2u);
    EXPECT_EQ(fresh.Size(), 0u);

    ExecInterpreterCache small(2);
    for (const char* name : {"a", "b", "c"}) WriteFile(dir / name, std::string("#!/bin/") + name + "\n");
    EXPECT_EQ(InterpreterOf(small, dir / "a"), "/bin/a");
    EXPECT_EQ(InterpreterOf(small, dir / "b"), "/bin/b");
    EXPECT_EQ(InterpreterOf(small, dir / "a"), "/bin/a");  // now the most recent
    EXPECT_EQ(InterpreterOf(small, dir / "c"), "/bin/c");  // b goes
    EXPECT_EQ(small.Size(), 2u);
    EXPECT_EQ(small.Reads(), 3u);
    EXPECT_EQ(InterpreterOf(small, dir / "a"), "/bin/a");
    EXPECT_EQ(small.Reads(), 3u);
    EXPECT_EQ(InterpreterOf(small, dir / "b"), "/bin/b");
    EXPECT_EQ(small.Reads(), 4u);
}

}  // namespace
}  // namespace gardelin::driver::kernel
