// The data stream each document kind goes to when the document-store output settings name
// none: one table read by the output settings (their defaults) and by the tests that fill the
// document context as the agent does, so the two can never drift apart.
//
// The namespace default is the same for every kind. Header-only constant data.
#pragma once

#include <array>
#include <cstdint>

#include "datamodel/DocumentContext.h"
#include "datamodel/KordexVocabulary.h"

namespace gardelin::Kordex {

struct DataStreamDefault {
    int32_t kind;         // DocumentKind
    const char* type;     // data_stream.type
    const char* dataset;  // data_stream.dataset (also event.dataset)
};

// In kind order: entry i is kind i + 1.
inline constexpr std::array<DataStreamDefault, DocumentKind::Last> kDataStreamDefaults = {{
    {DocumentKind::Alert, KordexText::kDataStreamTypeLogs, KordexText::kDatasetAlerts},
    {DocumentKind::FileEvents, KordexText::kDataStreamTypeLogs, KordexText::kDatasetEventsFile},
    {DocumentKind::LibraryEvents, KordexText::kDataStreamTypeLogs, KordexText::kDatasetEventsLibrary},
    {DocumentKind::NetworkEvents, KordexText::kDataStreamTypeLogs, KordexText::kDatasetEventsNetwork},
    {DocumentKind::ProcessEvents, KordexText::kDataStreamTypeLogs, KordexText::kDatasetEventsProcess},
    {DocumentKind::RegistryEvents, KordexText::kDataStreamTypeLogs, KordexText::kDatasetEventsRegistry},
    {DocumentKind::SecurityEvents, KordexText::kDataStreamTypeLogs, KordexText::kDatasetEventsSecurity},
    {DocumentKind::Metadata, KordexText::kDataStreamTypeMetrics, KordexText::kDatasetMetadata},
    {DocumentKind::PolicyResponse, KordexText::kDataStreamTypeMetrics, KordexText::kDatasetPolicy},
    {DocumentKind::Metrics, KordexText::kDataStreamTypeMetrics, KordexText::kDatasetMetrics},
    // Diagnostic alerts go to a hidden stream: the type keeps its leading dot.
    {DocumentKind::DiagnosticAlert, KordexText::kDataStreamTypeDotLogs,
     KordexText::kDatasetDiagnosticCollection},
}};

inline constexpr const char* kDefaultDataStreamNamespace = KordexText::kDataStreamNamespaceDefault;

// The entry of a kind; an entry of empty texts for a kind outside 1..11.
constexpr DataStreamDefault DefaultDataStream(int32_t kind) {
    if (kind < DocumentKind::First || kind > DocumentKind::Last) return {kind, "", ""};
    return kDataStreamDefaults[static_cast<size_t>(kind - DocumentKind::First)];
}

constexpr const char* DefaultDataStreamType(int32_t kind) {
    return DefaultDataStream(kind).type;
}

constexpr const char* DefaultDataStreamDataset(int32_t kind) {
    return DefaultDataStream(kind).dataset;
}

// The table is in kind order, which DefaultDataStream relies on.
static_assert([] {
    for (size_t i = 0; i < kDataStreamDefaults.size(); ++i) {
        if (kDataStreamDefaults[i].kind != static_cast<int32_t>(i) + DocumentKind::First) return false;
    }
    return true;
}());

}  // namespace gardelin::Kordex
