// DataStreamIndex: the number of a document data stream, the key under which the document
// output routes a document and the document-store client finds its index name.
//
// Streams 1 to 7 and 12 (alerts, events, diagnostics) are the logged streams: their
// documents pass through the document log first and are replayed from it, so delivery
// resumes from the id of the newest such document the store has accepted. Streams 9 to 11
// (metadata, policy response, metrics) go straight to the bulk queue. 8 is not a stream.
//
// Threads: constants and pure functions only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace gardelin {

enum class DataStreamIndex : int32_t {
    Alerts = 1,
    FileEvents = 2,
    LibraryEvents = 3,
    NetworkEvents = 4,
    ProcessEvents = 5,
    RegistryEvents = 6,
    SecurityEvents = 7,
    Metadata = 9,
    Policy = 10,
    Metrics = 11,
    Diagnostic = 12,
};

// The lowest and highest number a stream can have (8 inside the range is none).
inline constexpr int32_t kFirstDataStream = 1;
inline constexpr int32_t kLastDataStream = 12;

// True for 1 to 7 and 12.
constexpr bool IsLoggedStream(DataStreamIndex index) {
    const auto value = static_cast<int32_t>(index);
    return (value >= 1 && value <= 7) || value == 12;
}

// The stream of a configuration data-stream kind (BrindlebaseCommsConfig::kDataStreams:
// 1..7 the same, 8 metadata, 9 policy, 10 metrics, 11 diagnostic); 0 for any other kind.
constexpr int32_t DataStreamFromKind(int32_t kind) {
    if (kind >= 1 && kind <= 7) return kind;
    if (kind >= 8 && kind <= 10) return kind + 1;
    if (kind == 11) return 12;
    return 0;
}

// The default dataset of every stream, in the order a dataset map is filled (the first
// stream to claim a dataset keeps it): alerts, diagnostic, library, registry, security,
// network, process, file, metadata, policy, metrics. The map starts from these so that
// documents rendered before the first configuration still find their stream.
inline std::vector<std::pair<std::string, DataStreamIndex>> DefaultDatasets() {
    return {
        {"gardelin.alerts", DataStreamIndex::Alerts},
        {"gardelin.diagnostic.collection", DataStreamIndex::Diagnostic},
        {"gardelin.events.library", DataStreamIndex::LibraryEvents},
        {"gardelin.events.registry", DataStreamIndex::RegistryEvents},
        {"gardelin.events.security", DataStreamIndex::SecurityEvents},
        {"gardelin.events.network", DataStreamIndex::NetworkEvents},
        {"gardelin.events.process", DataStreamIndex::ProcessEvents},
        {"gardelin.events.file", DataStreamIndex::FileEvents},
        {"gardelin.metadata", DataStreamIndex::Metadata},
        {"gardelin.policy", DataStreamIndex::Policy},
        {"gardelin.metrics", DataStreamIndex::Metrics},
    };
}

}  // namespace gardelin
