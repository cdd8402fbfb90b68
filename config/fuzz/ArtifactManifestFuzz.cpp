// Fuzzes the artifact manifest parse and the checks of one artifact against its entry.
//
// The input is a "manifest.json" text, parsed as a global and as a user manifest. The checks:
// - the parse ends, whatever the text holds (no crash, no hang, no read outside the bytes);
// - a parsed manifest holds exactly the kind's identifiers, in table order, with algorithm
//   codes that match their names;
// - decoding the input itself as every entry's encoded bytes ends, and succeeds only with
//   content of the entry's decoded size.
//
// The process runs under a private temporary root (removed at exit), so the key settings
// are the built-in ones, and with no log sink.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "config/ArtifactManifest.h"
#include "config/ArtifactSettings.h"
#include "foundation/Buffer.h"
#include "foundation/Logging.h"
#include "foundation/testing/fuzz/PrivateRoot.h"
#include "platform/Paths.h"

namespace gardelin {
namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void PrepareProcess() {
    static const bool ready = [] {
        testing::EnterPrivateFuzzRoot("gardelin-artifactfuzz");
        return true;
    }();
    (void)ready;
}

void Run(int32_t kind, const Buffer& input) {
    ManifestDocument document;
    if (Artifacts::ParseManifest(kind, input, &document) != Status::Success) {
        Check(document.entries.empty());
        return;
    }
    std::vector<Unicode> identifiers;
    Check(Artifacts::GetIdentifiers(kind, &identifiers) == Status::Success);
    Check(document.kind == kind && document.entries.size() == identifiers.size());
    for (size_t i = 0; i < identifiers.size(); ++i) {
        const ArtifactEntry& entry = document.entries[i];
        Check(entry.identifier.Equals(identifiers[i], Unicode::CaseMode::Exact));
        Check((entry.compression == ArtifactCompression::None) == (entry.compressionName == "none"));
        Check((entry.compression == ArtifactCompression::Zlib) == (entry.compressionName == "zlib"));
        Check((entry.encryption == ArtifactEncryption::Rc4) ==
              (entry.encryptionName == ArtifactSettings::kDefaultRc4Identifier));
        Buffer decoded;
        if (entry.decodedSha256.empty()) continue;
        if (Artifacts::DecodeArtifact(entry, input, &decoded) == Status::Success) {
            Check(decoded.Size() == entry.decodedSize);
        }
    }
}

}  // namespace
}  // namespace gardelin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gardelin::PrepareProcess();
    const gardelin::Buffer input(data, size);
    gardelin::Run(1, input);
    gardelin::Run(2, input);
    return 0;
}
