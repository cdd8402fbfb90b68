#include "fileanalysis/testing/PeBuilder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

namespace gardelin::testing {

namespace {

constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kSectionAlignment = 0x1000;

uint32_t Align(uint64_t value, uint32_t alignment) {
    return static_cast<uint32_t>((value + alignment - 1) / alignment * alignment);
}

class Writer {
public:
    std::vector<uint8_t> bytes;

    size_t Size() const { return bytes.size(); }
    void U8(uint8_t v) { bytes.push_back(v); }
    void U16(uint16_t v) {
        U8(static_cast<uint8_t>(v));
        U8(static_cast<uint8_t>(v >> 8));
    }
    void U32(uint32_t v) {
        U16(static_cast<uint16_t>(v));
        U16(static_cast<uint16_t>(v >> 16));
    }
    void U64(uint64_t v) {
        U32(static_cast<uint32_t>(v));
        U32(static_cast<uint32_t>(v >> 32));
    }
    void Bytes(const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
    }
    void Text(const std::string& text) { Bytes(text.data(), text.size() + 1); }  // with its zero
    void Wide(const std::u16string& text) {
        for (char16_t c : text) U16(c);
        U16(0);
    }
    void Zeros(size_t count) { bytes.insert(bytes.end(), count, 0); }
    void AlignTo(size_t alignment) {
        while (bytes.size() % alignment) U8(0);
    }
    void Put16(size_t at, uint16_t v) { PeBuilder::PutU16(&bytes, at, v); }
    void Put32(size_t at, uint32_t v) { PeBuilder::PutU32(&bytes, at, v); }
};

// A generated section: its name, bytes (built for its base RVA and file offset) and the
// data directories that point into it.
struct Generated {
    std::string name;
    std::vector<uint8_t> data;
    uint32_t characteristics = 0x40000040;
    std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>>
        directories;  // index, (offset in section, size)
};

std::vector<uint8_t> BuildImports(
    const std::vector<PeImport>& imports, bool pe64, uint32_t base,
    std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>>* directories) {
    const size_t thunk = pe64 ? 8 : 4;
    const size_t descriptors = (imports.size() + 1) * 20;
    // Thunk arrays (lookup then address table per DLL), then hint/name entries and DLL names.
    std::vector<size_t> lookup(imports.size());
    std::vector<size_t> address(imports.size());
    size_t at = descriptors;
    for (size_t i = 0; i < imports.size(); ++i) {
        lookup[i] = at;
        at += (imports[i].functions.size() + 1) * thunk;
        address[i] = at;
        at += (imports[i].functions.size() + 1) * thunk;
    }
    Writer names;
    std::vector<std::vector<uint64_t>> values(imports.size());
    std::vector<size_t> dllNames(imports.size());
    for (size_t i = 0; i < imports.size(); ++i) {
        for (const std::string& function : imports[i].functions) {
            if (!function.empty() && function[0] == '#') {
                const uint64_t ordinal = std::stoul(function.substr(1));
                values[i].push_back(ordinal | (pe64 ? (uint64_t{1} << 63) : 0x80000000u));
            } else {
                names.AlignTo(2);
                values[i].push_back(base + at + names.Size());
                names.U16(0);  // hint
                names.Text(function);
            }
        }
    }
    for (size_t i = 0; i < imports.size(); ++i) {
        dllNames[i] = at + names.Size();
        names.Text(imports[i].dll);
    }
    Writer out;
    for (size_t i = 0; i < imports.size(); ++i) {
        out.U32(static_cast<uint32_t>(base + lookup[i]));
        out.U32(0);
        out.U32(0);
        out.U32(static_cast<uint32_t>(base + dllNames[i]));
        out.U32(static_cast<uint32_t>(base + address[i]));
    }
    out.Zeros(20);
    for (size_t i = 0; i < imports.size(); ++i) {
        for (int copy = 0; copy < 2; ++copy) {
            for (uint64_t v : values[i]) pe64 ? out.U64(v) : out.U32(static_cast<uint32_t>(v));
            out.Zeros(thunk);
        }
    }
    out.Bytes(names.bytes.data(), names.Size());
    directories->push_back({1, {0, static_cast<uint32_t>(descriptors)}});
    return out.bytes;
}

std::vector<uint8_t> BuildExports(
    const std::string& dll, const std::vector<std::string>& exports, uint32_t base,
    std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>>* directories) {
    const uint32_t n = static_cast<uint32_t>(exports.size());
    const uint32_t functions = 40;
    const uint32_t names = functions + 4 * n;
    const uint32_t ordinals = names + 4 * n;
    uint32_t strings = ordinals + 2 * n;
    Writer text;
    const uint32_t dllName = strings;
    text.Text(dll);
    std::vector<uint32_t> nameRvas;
    for (const std::string& name : exports) {
        nameRvas.push_back(base + strings + static_cast<uint32_t>(text.Size()));
        text.Text(name);
    }
    Writer out;
    out.U32(0);
    out.U32(0);
    out.U32(0);
    out.U32(base + dllName);
    out.U32(1);
    out.U32(n);
    out.U32(n);
    out.U32(base + functions);
    out.U32(base + names);
    out.U32(base + ordinals);
    for (uint32_t i = 0; i < n; ++i) out.U32(0x1000);  // every export at the first section
    for (uint32_t rva : nameRvas) out.U32(rva);
    for (uint32_t i = 0; i < n; ++i) out.U16(static_cast<uint16_t>(i));
    out.Bytes(text.bytes.data(), text.Size());
    directories->push_back({0, {0, static_cast<uint32_t>(out.Size())}});
    return out.bytes;
}

std::vector<uint8_t> BuildResources(const std::vector<PeResourceNode>& root, uint32_t base) {
    // Directories first (depth-first), then name strings, then data entries, then data.
    struct Placed {
        const PeResourceNode* node;
        size_t directory;  // offset of the node's directory (directories) or data entry (leaves)
    };
    std::vector<const std::vector<PeResourceNode>*> directories;
    std::map<const std::vector<PeResourceNode>*, size_t> directoryOffset;
    size_t at = 0;
    std::function<void(const std::vector<PeResourceNode>&)> placeDirectories =
        [&](const std::vector<PeResourceNode>& d) {
            directoryOffset[&d] = at;
            directories.push_back(&d);
            at += 16 + 8 * d.size();
            for (const PeResourceNode& child : d)
                if (!child.isData) placeDirectories(child.children);
        };
    placeDirectories(root);
    std::map<const PeResourceNode*, size_t> nameOffset;
    std::map<const PeResourceNode*, size_t> dataEntry;
    std::vector<const PeResourceNode*> leaves;
    for (const auto* d : directories)
        for (const PeResourceNode& child : *d) {
            if (child.named) {
                nameOffset[&child] = at;
                at += 2 + 2 * child.name.size();
            }
        }
    at = Align(at, 4);
    for (const auto* d : directories)
        for (const PeResourceNode& child : *d)
            if (child.isData) {
                dataEntry[&child] = at;
                leaves.push_back(&child);
                at += 16;
            }
    std::map<const PeResourceNode*, size_t> dataOffset;
    for (const PeResourceNode* leaf : leaves) {
        at = Align(at, 8);
        dataOffset[leaf] = at;
        at += leaf->data.size();
    }
    Writer out;
    out.Zeros(at);
    for (const auto* d : directories) {
        const size_t o = directoryOffset[d];
        uint16_t named = 0;
        for (const PeResourceNode& child : *d) named += child.named ? 1 : 0;
        out.Put16(o + 12, named);
        out.Put16(o + 14, static_cast<uint16_t>(d->size() - named));
        size_t e = o + 16;
        for (const PeResourceNode& child : *d) {
            out.Put32(e, child.named ? static_cast<uint32_t>(0x80000000u | nameOffset[&child]) : child.id);
            uint32_t target = child.isData
                                  ? static_cast<uint32_t>(dataEntry[&child])
                                  : static_cast<uint32_t>(0x80000000u | directoryOffset[&child.children]);
            if (child.offsetToData) target = *child.offsetToData;
            out.Put32(e + 4, target);
            e += 8;
        }
    }
    for (const auto& [node, o] : nameOffset) {
        out.Put16(o, static_cast<uint16_t>(node->name.size()));
        for (size_t i = 0; i < node->name.size(); ++i) out.Put16(o + 2 + 2 * i, node->name[i]);
    }
    for (const PeResourceNode* leaf : leaves) {
        out.Put32(dataEntry[leaf], static_cast<uint32_t>(base + dataOffset[leaf]));
        out.Put32(dataEntry[leaf] + 4, static_cast<uint32_t>(leaf->data.size()));
        if (!leaf->data.empty())
            std::memcpy(out.bytes.data() + dataOffset[leaf], leaf->data.data(), leaf->data.size());
    }
    return out.bytes;
}

// One node of a version block: header, key, padding, value, padding, children.
void VersionNode(Writer* out, const std::u16string& key, uint16_t type, const std::vector<uint8_t>& value,
                 uint16_t valueLength, const std::function<void(Writer*)>& children) {
    out->AlignTo(4);
    const size_t start = out->Size();
    out->U16(0);
    out->U16(valueLength);
    out->U16(type);
    out->Wide(key);
    out->AlignTo(4);
    out->Bytes(value.data(), value.size());
    if (children) {
        out->AlignTo(4);
        children(out);
    }
    out->Put16(start, static_cast<uint16_t>(out->Size() - start));
}

}  // namespace

PeResourceNode PeResourceNode::Id(uint32_t id, std::vector<PeResourceNode> children) {
    PeResourceNode node;
    node.id = id;
    node.children = std::move(children);
    return node;
}

PeResourceNode PeResourceNode::Named(std::u16string name, std::vector<PeResourceNode> children) {
    PeResourceNode node;
    node.named = true;
    node.name = std::move(name);
    node.children = std::move(children);
    return node;
}

PeResourceNode PeResourceNode::Data(uint32_t id, std::vector<uint8_t> data) {
    PeResourceNode node;
    node.id = id;
    node.isData = true;
    node.data = std::move(data);
    return node;
}

PeBuilder::PeBuilder(bool pe64) : pe64_(pe64), machine_(pe64 ? 0x8664 : 0x14C) {}

PeBuilder& PeBuilder::Machine(uint16_t machine) {
    machine_ = machine;
    return *this;
}
PeBuilder& PeBuilder::Dll(bool dll) {
    dll_ = dll;
    return *this;
}
PeBuilder& PeBuilder::TimeStamp(uint32_t stamp) {
    timeStamp_ = stamp;
    return *this;
}
PeBuilder& PeBuilder::Subsystem(uint16_t subsystem) {
    subsystem_ = subsystem;
    return *this;
}
PeBuilder& PeBuilder::LinkerVersion(uint8_t major, uint8_t minor) {
    linkerMajor_ = major;
    linkerMinor_ = minor;
    return *this;
}
PeBuilder& PeBuilder::EntryPoint(uint32_t rva) {
    entryPoint_ = rva;
    return *this;
}
PeBuilder& PeBuilder::AddSection(std::string name, std::vector<uint8_t> data, uint32_t characteristics) {
    sections_.push_back({std::move(name), std::move(data), characteristics});
    return *this;
}
PeBuilder& PeBuilder::Import(std::string dll, std::vector<std::string> functions) {
    imports_.push_back({std::move(dll), std::move(functions)});
    return *this;
}
PeBuilder& PeBuilder::Exports(std::string dllName, std::vector<std::string> names) {
    exportDll_ = std::move(dllName);
    exports_ = std::move(names);
    return *this;
}
PeBuilder& PeBuilder::CodeView(std::string pdbPath, uint32_t age, bool nb10) {
    debug_.push_back({std::move(pdbPath), age, nb10});
    return *this;
}
PeBuilder& PeBuilder::Resources(std::vector<PeResourceNode> root) {
    resources_ = std::move(root);
    hasResources_ = true;
    return *this;
}
PeBuilder& PeBuilder::Clr(std::vector<uint8_t> metadata) {
    metadata_ = std::move(metadata);
    hasClr_ = true;
    return *this;
}
PeBuilder& PeBuilder::Rich(std::vector<std::pair<uint32_t, uint32_t>> values, uint32_t key, size_t offset) {
    rich_ = std::move(values);
    richKey_ = key;
    richOffset_ = offset;
    return *this;
}
PeBuilder& PeBuilder::Padding(uint32_t size) {
    padding_ = size;
    return *this;
}
PeBuilder& PeBuilder::Overlay(std::vector<uint8_t> bytes) {
    overlay_ = std::move(bytes);
    return *this;
}
PeBuilder& PeBuilder::Directory(uint32_t index, uint32_t address, uint32_t size) {
    directories_[index] = {address, size};
    return *this;
}
PeBuilder& PeBuilder::SectionCount(uint16_t count) {
    sectionCount_ = count;
    return *this;
}

void PeBuilder::PutU16(std::vector<uint8_t>* image, size_t offset, uint16_t value) {
    if (image->size() < offset + 2) image->resize(offset + 2);
    (*image)[offset] = static_cast<uint8_t>(value);
    (*image)[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void PeBuilder::PutU32(std::vector<uint8_t>* image, size_t offset, uint32_t value) {
    PutU16(image, offset, static_cast<uint16_t>(value));
    PutU16(image, offset + 2, static_cast<uint16_t>(value >> 16));
}

std::vector<uint8_t> PeBuilder::Build(PeLayout* layout) const {
    PeLayout local;
    PeLayout& where = layout ? *layout : local;

    // Section list: the test's own, then the generated ones (built once bases are known).
    struct Planned {
        std::string name;
        uint32_t characteristics;
        std::function<Generated(uint32_t rva, uint32_t offset)> make;
    };
    std::vector<Planned> planned;
    for (const Section& s : sections_) {
        planned.push_back({s.name, s.characteristics, [s](uint32_t, uint32_t) {
                               Generated g;
                               g.data = s.data;
                               return g;
                           }});
    }
    const bool pe64 = pe64_;
    if (!imports_.empty())
        planned.push_back({".idata", 0xC0000040, [this, pe64](uint32_t rva, uint32_t) {
                               Generated g;
                               g.data = BuildImports(imports_, pe64, rva, &g.directories);
                               return g;
                           }});
    if (!exports_.empty() || !exportDll_.empty())
        planned.push_back({".edata", 0x40000040, [this](uint32_t rva, uint32_t) {
                               Generated g;
                               g.data = BuildExports(exportDll_, exports_, rva, &g.directories);
                               return g;
                           }});
    if (!debug_.empty())
        planned.push_back({".rdata", 0x40000040, [this](uint32_t rva, uint32_t offset) {
                               (void)rva;
                               Writer out;
                               const size_t table = debug_.size() * 28;
                               std::vector<size_t> at;
                               Writer data;
                               for (const Debug& d : debug_) {
                                   data.AlignTo(4);
                                   at.push_back(table + data.Size());
                                   if (d.nb10) {
                                       data.Bytes("NB10", 4);
                                       data.U32(0);
                                       data.U32(0x12345678);
                                       data.U32(d.age);
                                   } else {
                                       data.Bytes("RSDS", 4);
                                       data.Zeros(16);
                                       data.U32(d.age);
                                   }
                                   data.Text(d.path);
                               }
                               for (size_t i = 0; i < debug_.size(); ++i) {
                                   out.U32(0);
                                   out.U32(0);
                                   out.U32(0);
                                   out.U32(2);  // CodeView
                                   out.U32(static_cast<uint32_t>(data.Size()));
                                   out.U32(static_cast<uint32_t>(rva + at[i]));
                                   out.U32(static_cast<uint32_t>(offset + at[i]));
                               }
                               out.Bytes(data.bytes.data(), data.Size());
                               Generated g;
                               g.data = out.bytes;
                               g.directories.push_back({6, {0, static_cast<uint32_t>(table)}});
                               return g;
                           }});
    if (hasClr_)
        planned.push_back({".cli", 0x60000020, [this](uint32_t rva, uint32_t) {
                               Writer out;
                               out.U32(72);
                               out.U16(2);
                               out.U16(5);
                               out.U32(rva + 72);
                               out.U32(static_cast<uint32_t>(metadata_.size()));
                               out.U32(1);
                               out.Zeros(72 - 20);
                               out.Bytes(metadata_.data(), metadata_.size());
                               Generated g;
                               g.data = out.bytes;
                               g.directories.push_back({14, {0, 72}});
                               return g;
                           }});
    if (hasResources_)
        planned.push_back({".rsrc", 0x40000040, [this](uint32_t rva, uint32_t) {
                               Generated g;
                               g.data = BuildResources(resources_, rva);
                               g.directories.push_back({2, {0, static_cast<uint32_t>(g.data.size())}});
                               return g;
                           }});
    if (padding_ != 0)
        planned.push_back({".pad", 0x40000040, [this](uint32_t, uint32_t) {
                               Generated g;
                               g.data.assign(padding_, 0);
                               return g;
                           }});

    // Headers: DOS header, Rich header, NT headers, section table.
    Writer out;
    out.Zeros(64);
    out.Put16(0, 0x5A4D);
    size_t ntOffset = 0x80;
    if (!rich_.empty()) {
        out.Zeros(richOffset_ > out.Size() ? richOffset_ - out.Size() : 0);
        out.U32(0x536E6144 ^ richKey_);
        out.U32(richKey_);
        out.U32(richKey_);
        out.U32(richKey_);
        for (const auto& [tool, count] : rich_) {
            out.U32(tool ^ richKey_);
            out.U32(count ^ richKey_);
        }
        out.U32(0x68636952);
        out.U32(richKey_);
        ntOffset = Align(out.Size(), 8);
    }
    out.Zeros(ntOffset - out.Size());
    out.Put32(0x3C, static_cast<uint32_t>(ntOffset));
    const uint16_t optionalSize = pe64_ ? 240 : 224;
    out.U32(0x00004550);
    out.U16(machine_);
    out.U16(static_cast<uint16_t>(planned.size()));
    out.U32(timeStamp_);
    out.U32(0);
    out.U32(0);
    out.U16(optionalSize);
    out.U16(static_cast<uint16_t>(0x0102 | (dll_ ? 0x2000 : 0)));
    const size_t opt = out.Size();
    out.Zeros(optionalSize);
    out.Put16(opt, pe64_ ? 0x20B : 0x10B);
    out.bytes[opt + 2] = linkerMajor_;
    out.bytes[opt + 3] = linkerMinor_;
    out.Put32(opt + 32, kSectionAlignment);
    out.Put32(opt + 36, kFileAlignment);
    out.Put16(opt + 40, 6);  // operating system 6.0
    out.Put16(opt + 48, 6);  // subsystem 6.0
    out.Put16(opt + 68, subsystem_);
    if (pe64_) {
        out.Put32(opt + 24, 0x40000000);
        out.Put32(opt + 28, 0x1);  // image base 0x140000000
    } else {
        out.Put32(opt + 28, 0x400000);
    }
    out.Put32(opt + (pe64_ ? 108 : 92), 16);
    const size_t table = out.Size();
    out.Zeros(planned.size() * 40);
    const uint32_t headersSize = Align(out.Size(), kFileAlignment);
    out.Put32(opt + 60, headersSize);
    out.Zeros(headersSize - out.Size());

    where.ntOffset = ntOffset;
    where.optionalOffset = opt;
    where.sectionTableOffset = table;
    uint32_t rva = kSectionAlignment;
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> directories;
    for (size_t i = 0; i < planned.size(); ++i) {
        const uint32_t offset = static_cast<uint32_t>(out.Size());
        Generated g = planned[i].make(rva, offset);
        const uint32_t rawSize = Align(g.data.size(), kFileAlignment);
        const size_t header = table + i * 40;
        std::memcpy(out.bytes.data() + header, planned[i].name.data(),
                    std::min<size_t>(8, planned[i].name.size()));
        out.Put32(header + 8, static_cast<uint32_t>(g.data.size()));
        out.Put32(header + 12, rva);
        out.Put32(header + 16, rawSize);
        out.Put32(header + 20, rawSize ? offset : 0);
        out.Put32(header + 36, planned[i].characteristics);
        for (const auto& [index, place] : g.directories)
            directories[index] = {rva + place.first, place.second};
        where.sections[planned[i].name] = {rva, offset};
        out.Bytes(g.data.data(), g.data.size());
        out.Zeros(rawSize - g.data.size());
        if (i == 0) out.Put32(opt + 20, rva);  // BaseOfCode
        rva += Align(g.data.size() ? g.data.size() : 1, kSectionAlignment);
    }
    out.Put32(opt + 56, rva);  // SizeOfImage
    out.Put32(opt + 16, entryPoint_ ? *entryPoint_ : (planned.empty() ? 0 : kSectionAlignment));
    for (const auto& [index, entry] : directories_) directories[index] = entry;
    const size_t directoryTable = opt + (pe64_ ? 112 : 96);
    for (const auto& [index, entry] : directories) {
        out.Put32(directoryTable + index * 8, entry.first);
        out.Put32(directoryTable + index * 8 + 4, entry.second);
    }
    if (sectionCount_) out.Put16(ntOffset + 6, *sectionCount_);
    where.overlayOffset = out.Size();
    out.Bytes(overlay_.data(), overlay_.size());
    return out.bytes;
}

std::vector<uint8_t> PeBuilder::VersionInfo(const std::vector<PeVersionTable>& tables,
                                            bool withTranslations) {
    Writer out;
    std::vector<uint8_t> fixed(52, 0);
    PutU32(&fixed, 0, 0xFEEF04BD);
    PutU32(&fixed, 4, 0x00010000);
    VersionNode(&out, u"VS_VERSION_INFO", 0, fixed, 52, [&](Writer* w) {
        VersionNode(w, u"StringFileInfo", 1, {}, 0, [&](Writer* w2) {
            for (const PeVersionTable& table : tables) {
                char key[9];
                std::snprintf(key, sizeof(key), "%04X%04X", table.language, table.codePage);
                VersionNode(w2, std::u16string(key, key + 8), 1, {}, 0, [&](Writer* w3) {
                    for (const auto& [name, value] : table.strings) {
                        Writer text;
                        text.Wide(value);
                        VersionNode(w3, name, 1, text.bytes, static_cast<uint16_t>(value.size() + 1),
                                    nullptr);
                    }
                });
            }
        });
        if (withTranslations) {
            VersionNode(w, u"VarFileInfo", 1, {}, 0, [&](Writer* w2) {
                std::vector<uint8_t> pairs;
                for (const PeVersionTable& table : tables) {
                    const size_t at = pairs.size();
                    PutU16(&pairs, at, table.language);
                    PutU16(&pairs, at + 2, table.codePage);
                }
                VersionNode(w2, u"Translation", 0, pairs, static_cast<uint16_t>(pairs.size()), nullptr);
            });
        }
    });
    return out.bytes;
}

PeResourceNode PeBuilder::VersionResource(std::vector<uint8_t> block, uint16_t language) {
    return PeResourceNode::Id(16,
                              {PeResourceNode::Id(1, {PeResourceNode::Data(language, std::move(block))})});
}

}  // namespace gardelin::testing
