// VbaProjectWriter: VBA projects for the tests of the document readers. It writes the
// "dir" stream record by record (uncompressed; the caller or AddTo compresses it), the
// module streams (a performance-cache prefix and the compressed source), and a whole
// compound file holding the project in the storage "VBA" with a "PROJECT" stream beside it.
//
// Tests that need a malformed project describe it in the VbaProjectSpec they pass in
// (extra records after PROJECTSYSKIND, raw reference records, a text offset of their own)
// rather than patch bytes. Every field has its own initializer, so a designated
// initializer names only what it changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fileanalysis/testing/CfbWriter.h"

namespace gardelin::testing {

struct VbaModuleSpec {
    // MODULENAME and MODULESTREAMNAME (ASCII), and the stream's name in the storage.
    std::string name{};
    // The source text, compressed into the stream after the cache.
    std::string source{};
    // The bytes before the compressed source; its length is the text offset.
    std::string cache{};
    // MODULEOFFSET's value when set, in place of the cache's length.
    std::optional<uint32_t> textOffset{};
    // MODULETYPE 0x0022 (document module) instead of 0x0021 (procedural).
    bool documentModule = false;
};

struct VbaProjectSpec {
    uint32_t systemKind = 1;
    // Records written right after PROJECTSYSKIND (not a valid place for any record).
    std::vector<uint8_t> afterSystemKind{};
    // Reference records, raw (see the Reference* helpers), before PROJECTMODULES.
    std::vector<uint8_t> references{};
    std::vector<VbaModuleSpec> modules{};
};

class VbaProjectWriter {
public:
    // The uncompressed dir stream.
    static std::vector<uint8_t> DirStream(const VbaProjectSpec& spec);
    // The stream of one module: cache, then the compressed source.
    static std::vector<uint8_t> ModuleStream(const VbaModuleSpec& module);
    // Adds "<storage>/dir" (compressed), "<storage>/_VBA_PROJECT", every module stream and
    // "PROJECT" to the writer.
    static void AddTo(CfbWriter* writer, const VbaProjectSpec& spec, std::string_view storage = "VBA");
    // A whole compound file holding the project.
    static std::vector<uint8_t> Document(const VbaProjectSpec& spec);

    // Reference records, id included.
    static std::vector<uint8_t> ReferenceRegistered(std::string_view libid);
    // REFERENCENAME with or without its UTF-16 part (the latter as a Macintosh project
    // may write it).
    static std::vector<uint8_t> ReferenceName(std::string_view name, bool withUnicode);
    static std::vector<uint8_t> ReferenceProject(std::string_view absolute, std::string_view relative);
    // REFERENCEORIGINAL followed by REFERENCECONTROL, optionally with a REFERENCENAME.
    static std::vector<uint8_t> ReferenceControl(std::string_view original, std::string_view twiddled,
                                                 std::string_view extended, bool withName);
};

}  // namespace gardelin::testing
