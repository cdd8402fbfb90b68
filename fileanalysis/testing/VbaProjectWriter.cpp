#include "fileanalysis/testing/VbaProjectWriter.h"

#include "fileanalysis/testing/OvbaCompressor.h"
#include "platform/ByteReader.h"

namespace gardelin::testing {

namespace {

std::string Utf16(std::string_view ascii) {
    std::string out;
    for (const char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

void Sized(ByteWriter& w, std::string_view bytes) {
    w.WriteU32(static_cast<uint32_t>(bytes.size()));
    w.WriteString(bytes);
}

void U32Record(ByteWriter& w, uint16_t id, uint32_t value) {
    w.WriteU16(id);
    w.WriteU32(4);
    w.WriteU32(value);
}

void TwoTextRecord(ByteWriter& w, uint16_t id, uint16_t reserved, std::string_view text) {
    w.WriteU16(id);
    Sized(w, text);
    w.WriteU16(reserved);
    Sized(w, Utf16(text));
}

}  // namespace

std::vector<uint8_t> VbaProjectWriter::DirStream(const VbaProjectSpec& spec) {
    std::vector<uint8_t> out;
    ByteWriter w(&out);
    U32Record(w, 0x0001, spec.systemKind);
    w.WriteBytes(spec.afterSystemKind.data(), spec.afterSystemKind.size());
    U32Record(w, 0x0002, 0x409);
    U32Record(w, 0x0014, 0x409);
    w.WriteU16(0x0003);
    w.WriteU32(2);
    w.WriteU16(1252);
    w.WriteU16(0x0004);
    Sized(w, "VBAProject");
    TwoTextRecord(w, 0x0005, 0x0040, "");
    TwoTextRecord(w, 0x0006, 0x003D, "");
    U32Record(w, 0x0007, 0);
    U32Record(w, 0x0008, 0);
    w.WriteU16(0x0009);
    w.WriteU32(4);
    w.WriteU32(0x4B2A5E31);
    w.WriteU16(0x0010);
    TwoTextRecord(w, 0x000C, 0x003C, "");
    w.WriteBytes(spec.references.data(), spec.references.size());
    w.WriteU16(0x000F);
    w.WriteU32(2);
    w.WriteU16(static_cast<uint16_t>(spec.modules.size()));
    w.WriteU16(0x0013);
    w.WriteU32(2);
    w.WriteU16(0xFFFF);
    for (const VbaModuleSpec& module : spec.modules) {
        w.WriteU16(0x0019);
        Sized(w, module.name);
        w.WriteU16(0x0047);
        Sized(w, Utf16(module.name));
        w.WriteU16(0x001A);
        Sized(w, module.name);
        w.WriteU16(0x0032);
        Sized(w, Utf16(module.name));
        TwoTextRecord(w, 0x001C, 0x0048, "");
        w.WriteU16(0x0031);
        w.WriteU32(4);
        w.WriteU32(module.textOffset.value_or(static_cast<uint32_t>(module.cache.size())));
        U32Record(w, 0x001E, 0);
        w.WriteU16(0x002C);
        w.WriteU32(2);
        w.WriteU16(0xFFFF);
        w.WriteU16(module.documentModule ? 0x0022 : 0x0021);
        w.WriteU32(0);
        w.WriteU16(0x002B);
        w.WriteU32(0);
    }
    w.WriteU16(0x0010);
    w.WriteU32(0);
    return out;
}

std::vector<uint8_t> VbaProjectWriter::ModuleStream(const VbaModuleSpec& module) {
    std::vector<uint8_t> out(module.cache.begin(), module.cache.end());
    const std::vector<uint8_t> compressed = OvbaCompressor::Compress(module.source);
    out.insert(out.end(), compressed.begin(), compressed.end());
    return out;
}

void VbaProjectWriter::AddTo(CfbWriter* writer, const VbaProjectSpec& spec, std::string_view storage) {
    const std::string prefix = std::string(storage) + "/";
    const std::vector<uint8_t> dir = DirStream(spec);
    writer->AddStream(prefix + "dir", OvbaCompressor::Compress(std::span<const uint8_t>(dir)));
    static constexpr uint8_t kProjectHeader[] = {0xCC, 0x61, 0xFF, 0xFF, 0x00, 0x00, 0x00};
    writer->AddStream(prefix + "_VBA_PROJECT", std::span<const uint8_t>(kProjectHeader));
    std::string project = "ID=\"{00000000-0000-0000-0000-000000000000}\"\r\n";
    for (const VbaModuleSpec& module : spec.modules) {
        writer->AddStream(prefix + module.name, ModuleStream(module));
        project += (module.documentModule ? "Document=" + module.name + "/&H00000000" : "Module=" + module.name) + "\r\n";
    }
    project += "Name=\"VBAProject\"\r\n";
    writer->AddStream("PROJECT", project);
}

std::vector<uint8_t> VbaProjectWriter::Document(const VbaProjectSpec& spec) {
    CfbWriter writer;
    AddTo(&writer, spec);
    return writer.Write().bytes;
}

std::vector<uint8_t> VbaProjectWriter::ReferenceRegistered(std::string_view libid) {
    std::vector<uint8_t> out;
    ByteWriter w(&out);
    w.WriteU16(0x000D);
    w.WriteU32(static_cast<uint32_t>(4 + libid.size() + 6));
    Sized(w, libid);
    w.WriteU32(0);
    w.WriteU16(0);
    return out;
}

std::vector<uint8_t> VbaProjectWriter::ReferenceName(std::string_view name, bool withUnicode) {
    std::vector<uint8_t> out;
    ByteWriter w(&out);
    w.WriteU16(0x0016);
    Sized(w, name);
    if (withUnicode) {
        w.WriteU16(0x003E);
        Sized(w, Utf16(name));
    }
    return out;
}

std::vector<uint8_t> VbaProjectWriter::ReferenceProject(std::string_view absolute, std::string_view relative) {
    std::vector<uint8_t> out;
    ByteWriter w(&out);
    w.WriteU16(0x000E);
    w.WriteU32(static_cast<uint32_t>(4 + absolute.size() + 4 + relative.size() + 6));
    Sized(w, absolute);
    Sized(w, relative);
    w.WriteU32(1);
    w.WriteU16(0);
    return out;
}

std::vector<uint8_t> VbaProjectWriter::ReferenceControl(std::string_view original, std::string_view twiddled,
                                                        std::string_view extended, bool withName) {
    std::vector<uint8_t> out;
    ByteWriter w(&out);
    w.WriteU16(0x0033);
    Sized(w, original);
    w.WriteU16(0x002F);
    w.WriteU32(static_cast<uint32_t>(4 + twiddled.size() + 6));
    Sized(w, twiddled);
    w.WriteU32(0);
    w.WriteU16(0);
    if (withName) {
        const std::vector<uint8_t> name = ReferenceName("Control", true);
        w.WriteBytes(name.data(), name.size());
    }
    w.WriteU16(0x0030);
    w.WriteU32(static_cast<uint32_t>(4 + extended.size() + 26));
    Sized(w, extended);
    w.WriteZeros(26);
    return out;
}

}  // namespace gardelin::testing
