#include "driver/wire/StartArgumentsRecord.h"

#include <algorithm>
#include <cstring>

#include "driver/wire/KernelMessage.h"
#include "platform/ByteReader.h"

namespace gardelin::driver {
namespace {

using namespace startarguments;

size_t CutBytes(const std::u16string& text) noexcept {
    return std::min(text.size() * 2, kStringBytes);
}

void WriteUtf16(ByteWriter& writer, const std::u16string& text) noexcept {
    const size_t units = CutBytes(text) / 2;
    for (size_t i = 0; i < units; ++i) writer.WriteU16(static_cast<uint16_t>(text[i]));
}

bool ReadUtf16(ByteReader& reader, uint16_t bytes, std::u16string* out) {
    if (bytes % 2 != 0 || bytes > kStringBytes || !reader.Has(bytes)) return false;
    out->resize(bytes / 2);
    uint16_t unit = 0;
    for (size_t i = 0; i < out->size(); ++i) {
        reader.ReadU16(&unit);
        (*out)[i] = static_cast<char16_t>(unit);
    }
    return reader.Ok();
}

}  // namespace

size_t StartArgumentsEntryBytes(const StartArgumentsEntry& entry) noexcept {
    return kEntryHead + CutBytes(entry.imagePath) + CutBytes(entry.commandLine);
}

size_t EncodeStartArguments(std::span<const StartArgumentsEntry> entries, uint64_t time, std::span<uint8_t> out) {
    if (out.size() != kKernelMessageSize) return 0;
    std::memset(out.data(), 0, out.size());
    ByteWriter writer(out);
    writer.WriteU32(static_cast<uint32_t>(KernelMessageType::AsyncMsgProcessArguments));
    writer.WriteU32(0);
    writer.WriteU64(time);
    writer.WriteU32(0);
    writer.WriteU32(0);  // the count, once known
    size_t taken = 0;
    for (const StartArgumentsEntry& entry : entries) {
        if (StartArgumentsEntryBytes(entry) > out.size() - writer.Size()) break;
        writer.WriteU32(entry.processId);
        writer.WriteU64(entry.createTime);
        writer.WriteU32(entry.commandLineCut != 0 ? kFlagCut : 0);
        writer.WriteU32(entry.commandLineCut != 0 ? entry.commandLineLength : 0);
        writer.WriteU16(static_cast<uint16_t>(CutBytes(entry.imagePath)));
        writer.WriteU16(static_cast<uint16_t>(CutBytes(entry.commandLine)));
        WriteUtf16(writer, entry.imagePath);
        WriteUtf16(writer, entry.commandLine);
        ++taken;
    }
    writer.PutAt<uint32_t>(kCountOffset, static_cast<uint32_t>(taken));
    return writer.Ok() ? taken : 0;
}

std::optional<std::vector<StartArgumentsEntry>> DecodeStartArguments(std::span<const uint8_t> bytes) {
    if (PeekMessageType(bytes) != KernelMessageType::AsyncMsgProcessArguments) return std::nullopt;
    ByteReader reader(bytes);
    uint32_t zero = 1, processWord = 1, count = 0;
    reader.Seek(4);
    reader.ReadU32(&zero);
    reader.Seek(16);
    reader.ReadU32(&processWord);
    reader.ReadU32(&count);
    // No more entries than the smallest entry allows.
    if (!reader.Ok() || zero != 0 || processWord != 0 || count > (bytes.size() - kFirstEntry) / kEntryHead) return std::nullopt;
    std::vector<StartArgumentsEntry> entries(count);
    for (StartArgumentsEntry& entry : entries) {
        uint32_t flags = 0;
        uint16_t imageBytes = 0, commandBytes = 0;
        reader.ReadU32(&entry.processId);
        reader.ReadU64(&entry.createTime);
        reader.ReadU32(&flags);
        reader.ReadU32(&entry.commandLineLength);
        reader.ReadU16(&imageBytes);
        reader.ReadU16(&commandBytes);
        if (!reader.Ok() || entry.processId == 0 || (flags & ~kFlagCut) != 0 || !ReadUtf16(reader, imageBytes, &entry.imagePath) ||
            !ReadUtf16(reader, commandBytes, &entry.commandLine))
            return std::nullopt;
        entry.commandLineCut = (flags & kFlagCut) != 0 ? 1 : 0;
        if (entry.commandLineCut == 0 && entry.commandLineLength != 0) return std::nullopt;
    }
    const auto rest = bytes.subspan(reader.Offset());
    if (std::any_of(rest.begin(), rest.end(), [](uint8_t byte) { return byte != 0; })) return std::nullopt;
    return entries;
}

}  // namespace gardelin::driver
