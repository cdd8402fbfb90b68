// The arguments of several execs in one record (AsyncMsgProcessArguments).
//
// Once an exec has completed the driver tells the arguments its new image got, named by the
// process's id, creation time and image path (see the top of KernelMessage.h). In a storm of
// starts these come by the dozen within a few milliseconds; one 6,016-byte record and one
// message each cost both programs a wake-up per start, so the driver packs what is waiting
// into as few records as hold it.
//
// Layout: the common header (type, 0, time), then at offset 16 a 0 (the word that names a
// process in other records names none here), at 20 the count of entries, and from 24 the
// entries one after another, each:
//   u32 process id, u64 creation time, u32 flags (1: the command line is cut), u32 the
//   command line's full length in bytes (when cut), u16 image path bytes, u16 command line
//   bytes, then the image path and the command line (UTF-16LE, no terminator).
// Strings are cut as the process record cuts them (at most 2,046 bytes each), so any one
// entry fits a record alone. Every byte after the last entry is 0.
//
// Value types and free functions only; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace gardelin::driver {

struct StartArgumentsEntry {
    uint32_t processId = 0;
    uint64_t createTime = 0;
    std::u16string imagePath;
    std::u16string commandLine;
    uint32_t commandLineCut = 0;
    uint32_t commandLineLength = 0;  // the full length in bytes, only when cut

    bool operator==(const StartArgumentsEntry&) const = default;
};

namespace startarguments {
inline constexpr size_t kCountOffset = 20;
inline constexpr size_t kFirstEntry = 24;
inline constexpr size_t kEntryHead = 4 + 8 + 4 + 4 + 2 + 2;
inline constexpr uint32_t kFlagCut = 1;
// The most of a string an entry carries, in bytes (the process record's region, less its
// terminator).
inline constexpr size_t kStringBytes = 2046;
}  // namespace startarguments

// The bytes `entry` takes in a record (its strings cut as encoding cuts them).
size_t StartArgumentsEntryBytes(const StartArgumentsEntry& entry) noexcept;

// Fills `out` (one record, 6,016 bytes, zeroed here first) with the entries from the front of
// `entries` that fit, dated `time`: how many it took (at least one of a non-empty list), 0
// when `out` is not one record.
size_t EncodeStartArguments(std::span<const StartArgumentsEntry> entries, uint64_t time, std::span<uint8_t> out);

// The entries of one record; nullopt when the bytes are not one such record, or any entry
// names no process, runs past the record, has an odd string length or a string longer than an entry carries,
// or a nonzero byte follows the last entry.
std::optional<std::vector<StartArgumentsEntry>> DecodeStartArguments(std::span<const uint8_t> bytes);

}  // namespace gardelin::driver
