// Fuzzes the extraction of the artifact manifest's archive: the bytes as they arrive from
// the artifact origin, before any signature vouches for them (the origin may be plain
// http). The extraction finds "manifest.json" and "manifest.sig" with libzip and inflates
// them; the JSON text then goes to the manifest parse of both kinds. The checks: no crash,
// no hang, no read outside the bytes; an extraction that succeeds gives two members within
// the archive limit (either may be empty: the signature check refuses that later).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "config/ArtifactManifest.h"
#include "foundation/Buffer.h"
#include "foundation/testing/fuzz/PrivateRoot.h"

namespace gardelin {
namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace
}  // namespace gardelin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace gardelin;
    static const bool ready = [] {
        testing::EnterPrivateFuzzRoot("gardelin-manifestzipfuzz");
        return true;
    }();
    (void)ready;
    if (size == 0) return 0;
    const Buffer archive(data, size);
    Buffer json;
    Buffer signature;
    if (Artifacts::ExtractManifestArchive(archive, &json, &signature) != Status::Success) return 0;
    Check(json.Size() + signature.Size() <= Artifacts::kManifestArchiveLimit);
    for (const int32_t kind : {1, 2}) {
        ManifestDocument document;
        if (Artifacts::ParseManifest(kind, json, &document) != Status::Success)
            Check(document.entries.empty());
    }
    return 0;
}
