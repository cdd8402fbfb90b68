#include "driver/kernel/ExecInterpreter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/ByteReader.h"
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

}  // namespace
}  // namespace gardelin::driver::kernel
