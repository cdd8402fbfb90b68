#include "fileanalysis/testing/HostilePe.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "fileanalysis/testing/PeBuilder.h"

namespace gardelin::testing {

namespace {

void Put16(std::vector<uint8_t>* out, size_t at, uint16_t value) {
    if (out->size() < at + 2) out->resize(at + 2);
    PeBuilder::PutU16(out, at, value);
}

void Put32(std::vector<uint8_t>* out, size_t at, uint32_t value) {
    if (out->size() < at + 4) out->resize(at + 4);
    PeBuilder::PutU32(out, at, value);
}

// Builds the image around the ".host" bytes that `fill` writes, given the section's RVA and
// file offset; `fill` also names the data directory (index, offset in the section, size).
struct Directory {
    uint32_t index = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
};
using Fill = std::function<Directory(uint32_t rva, uint32_t fileOffset, std::vector<uint8_t>* host)>;

std::vector<uint8_t> Build(const Fill& fill) {
    // The first build only places the section: its RVA and file offset do not depend on
    // its contents, which come after the fixed ".text".
    const std::vector<uint8_t> code(0x200, 0xC3);
    PeLayout probe;
    std::vector<uint8_t> placeholder;
    PeBuilder().AddSection(".text", code).AddSection(".host", {0}).Build(&probe);
    const auto [rva, fileOffset] = probe.sections.at(".host");
    const Directory directory = fill(rva, fileOffset, &placeholder);
    return PeBuilder()
        .AddSection(".text", code)
        .AddSection(".host", std::move(placeholder), 0x40000040)
        .Directory(directory.index, rva + directory.offset, directory.size)
        .Build();
}

}  // namespace

std::vector<uint8_t> PeDebugEntriesSharingOnePath(uint32_t entries) {
    return Build([entries](uint32_t, uint32_t fileOffset, std::vector<uint8_t>* host) {
        const std::string path(32767, 'p');
        Put32(host, 0, 0x53445352);  // "RSDS", a zero GUID, age 1
        Put32(host, 20, 1);
        host->insert(host->end(), path.begin(), path.end());
        host->push_back(0);
        while (host->size() % 4 != 0) host->push_back(0);
        const auto table = static_cast<uint32_t>(host->size());
        for (uint32_t i = 0; i < entries; ++i) {
            const size_t at = table + size_t{i} * 28;
            Put32(host, at + 12, 2);  // CodeView
            Put32(host, at + 16, 24 + static_cast<uint32_t>(path.size()) + 1);
            Put32(host, at + 24, fileOffset);
        }
        return Directory{6, table, entries * 28};
    });
}

std::vector<uint8_t> PeResourceEntriesSharingOneName(uint16_t entries) {
    return Build([entries](uint32_t rva, uint32_t, std::vector<uint8_t>* host) {
        Put16(host, 12, entries);  // named entries of the root directory
        const uint32_t name = 16 + uint32_t{entries} * 8;
        const uint32_t data = name + 2 + 65535 * 2;
        for (uint32_t i = 0; i < entries; ++i) {
            Put32(host, 16 + size_t{i} * 8, 0x80000000u | name);
            Put32(host, 16 + size_t{i} * 8 + 4, data);
        }
        Put16(host, name, 65535);
        host->resize(data, 'n');
        Put32(host, data, rva);  // 16 bytes of data at the section's start
        Put32(host, data + 4, 16);
        host->resize(data + 16, 0);
        return Directory{2, 0, static_cast<uint32_t>(host->size())};
    });
}

std::vector<uint8_t> PeThunksSharingOneName(uint32_t thunks) {
    return Build([thunks](uint32_t rva, uint32_t, std::vector<uint8_t>* host) {
        // The descriptor and the zero one after it, the DLL name, the hint/name entry, then
        // the thunks and their terminating zero.
        const uint32_t dll = 40;
        const uint32_t hintName = 48;
        const uint32_t thunkTable = hintName + 2 + 4095 + 1 + 2;
        Put32(host, 0, rva + thunkTable);
        Put32(host, 12, rva + dll);
        Put32(host, 16, rva + thunkTable);
        host->resize(hintName + 2, 0);
        const std::string dllName = "k.dll";
        std::copy(dllName.begin(), dllName.end(), host->begin() + dll);
        host->insert(host->end(), 4095, 'f');
        host->resize(thunkTable, 0);
        for (uint32_t i = 0; i < thunks; ++i) Put32(host, thunkTable + size_t{i} * 4, rva + hintName);
        Put32(host, thunkTable + size_t{thunks} * 4, 0);
        return Directory{1, 0, 40};
    });
}

}  // namespace gardelin::testing
