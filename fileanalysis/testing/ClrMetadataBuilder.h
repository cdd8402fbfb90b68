// ClrMetadataBuilder: CLI metadata written in code for tests, and a small PE image that
// carries it.
//
// The builder lays out a metadata root (version text, stream headers) and its streams:
// the table stream ("#~": heap-size byte, valid mask, row counts, then the rows the test
// wrote, table by table in bit order), "#Strings", "#US", "#GUID" and "#Blob". Tests write
// rows with RowBytes at the index widths they intend, so an image can state any row count,
// index size or heap index, sound or not. Stream names can be changed (a lower-case
// strings heap, a "#-" table stream) and extra streams appended.
//
// BuildClrImage wraps metadata into a PE32 (machine 0x14C) or PE32+ (0x8664) image with one
// section ".text" at RVA 0x2000 that holds the CLI header, an optional strong-name
// signature and the metadata.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gardelin::testing {

// One table row (or several), field by field, little-endian.
class RowBytes {
public:
    RowBytes& U8(uint8_t value);
    RowBytes& U16(uint16_t value);
    RowBytes& U32(uint32_t value);
    // An index of 2 or 4 bytes.
    RowBytes& Index(uint32_t value, int width);
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

class ClrMetadataBuilder {
public:
    ClrMetadataBuilder();

    // Adds a zero-terminated string to "#Strings" and gives its index.
    uint32_t String(std::string_view text);
    // Appends raw bytes to "#Blob" (the caller writes any length prefix) and gives their index.
    uint32_t Blob(std::span<const uint8_t> bytes);

    // The metadata root's version text (default "v4.0.30319"); written zero-padded to a
    // multiple of 4 bytes.
    void SetVersion(std::string version) { version_ = std::move(version); }
    // The table stream's heap-size byte (bit 0 strings, bit 1 GUID, bit 2 blob: 4-byte indexes).
    void SetHeapSizes(uint8_t heapSizes) { heapSizes_ = heapSizes; }
    // A table: its bit of the valid mask, its stated row count and the bytes of its rows
    // (which need not match the count).
    void Table(uint32_t bit, uint32_t rows, std::vector<uint8_t> data);
    // Renames a standard stream ("#~", "#Strings", "#US", "#GUID", "#Blob").
    void RenameStream(const std::string& from, const std::string& to);
    // Appends a stream with the given bytes after the standard ones.
    void ExtraStream(std::string name, std::vector<uint8_t> data);

    // The metadata root with its streams.
    std::vector<uint8_t> Build() const;

private:
    std::string version_ = "v4.0.30319";
    uint8_t heapSizes_ = 0;
    std::map<uint32_t, std::pair<uint32_t, std::vector<uint8_t>>> tables_;
    std::vector<uint8_t> strings_;
    std::vector<uint8_t> blob_;
    std::map<std::string, std::string> renamed_;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> extra_;
};

struct ClrImageOptions {
    bool pe64 = false;
    // Without a CLI directory the image is a plain native one.
    bool withCli = true;
    uint32_t cliDirectorySize = 72;
    uint16_t runtimeMajor = 2;
    uint16_t runtimeMinor = 5;
    uint32_t flags = 1;  // IL only
    // Written after the CLI header and pointed to by it when not empty (set flags bit 8 to
    // mark the image strong-name signed).
    std::vector<uint8_t> strongNameSignature;
};

// A PE image carrying the metadata.
std::vector<uint8_t> BuildClrImage(const std::vector<uint8_t>& metadata, const ClrImageOptions& options = {});

}  // namespace gardelin::testing
