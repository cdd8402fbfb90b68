#include "driver/kernel/ExecInterpreter.h"

#include <unistd.h>

#include <array>
#include <cstring>

#include "platform/ByteReader.h"

namespace gardelin::driver::kernel {

namespace {

constexpr uint32_t kPtInterp = 3;
constexpr size_t kMaxPath = 4096;

bool ParseShebang(std::span<const uint8_t> start, std::string* interpreter) {
    size_t i = 2;
    while (i < start.size() && (start[i] == ' ' || start[i] == '\t')) ++i;
    const size_t begin = i;
    while (i < start.size() && start[i] != ' ' && start[i] != '\t' && start[i] != '\n' && start[i] != '\r' &&
           start[i] != 0) {
        ++i;
    }
    if (i == begin || start[begin] != '/') return false;
    // A line cut off by the end of the bytes read is not trusted to be whole.
    if (i == start.size()) return false;
    interpreter->assign(reinterpret_cast<const char*>(start.data()) + begin, i - begin);
    return true;
}

bool ParseElf(std::span<const uint8_t> start, std::string* interpreter) {
    // e_ident: class (1: 32-bit, 2: 64-bit) at 4, data (1: little-endian) at 5.
    if (start.size() < 52 || start[5] != 1) return false;
    const bool wide = start[4] == 2;
    if (!wide && start[4] != 1) return false;
    ByteReader header(start.data(), start.size());
    uint64_t programHeaders = 0;
    uint16_t entrySize = 0, entryCount = 0;
    if (wide) {
        header.Seek(32);
        header.ReadU64(&programHeaders);
        header.Seek(54);
    } else {
        uint32_t offset = 0;
        header.Seek(28);
        header.ReadU32(&offset);
        programHeaders = offset;
        header.Seek(42);
    }
    header.ReadU16(&entrySize);
    header.ReadU16(&entryCount);
    if (!header.Ok() || entrySize < (wide ? 56 : 32)) return false;
    for (uint16_t n = 0; n < entryCount; ++n) {
        const uint64_t at = programHeaders + static_cast<uint64_t>(n) * entrySize;
        if (at > start.size()) return false;
        ByteReader entry(start.data(), start.size());
        if (!entry.Seek(static_cast<size_t>(at))) return false;
        uint32_t type = 0;
        uint64_t offset = 0, size = 0;
        entry.ReadU32(&type);
        if (wide) {
            uint32_t flags = 0;
            uint64_t address = 0, physical = 0;
            entry.ReadU32(&flags);
            entry.ReadU64(&offset);
            entry.ReadU64(&address);
            entry.ReadU64(&physical);
            entry.ReadU64(&size);
        } else {
            uint32_t offset32 = 0, address = 0, physical = 0, size32 = 0;
            entry.ReadU32(&offset32);
            entry.ReadU32(&address);
            entry.ReadU32(&physical);
            entry.ReadU32(&size32);
            offset = offset32;
            size = size32;
        }
        if (!entry.Ok()) return false;
        if (type != kPtInterp) continue;
        if (size < 2 || size > kMaxPath || offset > start.size() || size > start.size() - offset) return false;
        const char* text = reinterpret_cast<const char*>(start.data() + offset);
        const size_t length = ::strnlen(text, static_cast<size_t>(size));
        if (length == 0 || length == size || text[0] != '/') return false;
        interpreter->assign(text, length);
        return true;
    }
    return false;
}

}  // namespace

bool ParseExecInterpreter(std::span<const uint8_t> start, std::string* interpreter) {
    if (interpreter == nullptr) return false;
    interpreter->clear();
    if (start.size() >= 2 && start[0] == '#' && start[1] == '!') return ParseShebang(start, interpreter);
    static constexpr uint8_t kElfMagic[] = {0x7F, 'E', 'L', 'F'};
    if (start.size() >= 4 && std::memcmp(start.data(), kElfMagic, 4) == 0) return ParseElf(start, interpreter);
    return false;
}

bool ReadExecInterpreter(int fd, std::string* interpreter) {
    std::array<uint8_t, kExecHeaderBytes> buffer{};
    const ssize_t length = ::pread(fd, buffer.data(), buffer.size(), 0);
    if (length <= 0) return false;
    return ParseExecInterpreter(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(length)), interpreter);
}

}  // namespace gardelin::driver::kernel
