// Shared pieces of the document output tests: the two real plugins started on a private
// directory, documents of every stream, and settings pointed at the loopback peer.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "config/SectionConfigs.h"
#include "datamodel/Map.h"
#include "foundation/Status.h"
#include "foundation/testing/Wait.h"
#include "outputs/BrindlebaseComms.h"
#include "outputs/DocumentLogging.h"

namespace gardelin::testing {

// A 24-character event id made from a number.
inline std::string DocumentId(unsigned number, char prefix = 'd') {
    char text[32];
    std::snprintf(text, sizeof(text), "%c%023u", prefix, number);
    return text;
}

// A document of a dataset as a producer hands it over.
inline Map OutputDocument(const std::string& id, const std::string& dataset = "gardelin.events.process",
                          const std::string& kind = "event") {
    Map document;
    const std::string json = "{\"@timestamp\":\"2026-01-01T00:00:00Z\",\"event\":{\"id\":\"" + id + "\",\"kind\":\"" + kind +
                             "\"},\"data_stream\":{\"dataset\":\"" + dataset +
                             "\",\"type\":\"logs\",\"namespace\":\"default\"},\"message\":\"document " + id + "\"}";
    (void)document.FromJson(json);
    return document;
}

// The event id of a document as the store received it; empty when it is not a document.
inline std::string EventId(const std::string& source) {
    Map document;
    std::string id;
    if (document.FromJson(source) != Status::Success) return {};
    (void)Map::GetStringByPath(document, "event.id", &id);
    return id;
}

// Settings for the loopback peer: plain http as the policy says, a short send delay.
inline SharedHandle<BrindlebaseCommsConfig> OutputSettings(const std::vector<std::string>& hosts,
                                                           const std::string& protocol = "http",
                                                           uint32_t sendDelaySeconds = 1) {
    auto config = MakeShared<BrindlebaseCommsConfig>();
    config->hosts = hosts;
    config->protocol = protocol;
    config->sendDelay = sendDelaySeconds;
    return config;
}

// Both plugins on `directory`, with waits short enough for tests; `logOptions` gives the
// rest of the document log's options.
inline void StartOutputPlugins(const std::string& directory, DocumentLogging::Options logOptions = {}) {
    logOptions.directory = directory;
    logOptions.flushIntervalMs = 20;
    logOptions.retryMinMs = 20;
    logOptions.retryMaxMs = 100;
    DocumentLogging::SetOptions(logOptions);
    BrindlebaseComms::Options options;
    options.stateDirectory = directory;
    options.timing = {.retryWaitMs = 50, .backoffFirstMs = 20, .backoffMaxMs = 200};
    // The production limit, scaled: a sanitizer build on a loaded machine sends a few hundred
    // queued documents in more than 3 s, and a test that stops the output expects them sent.
    options.drainMs = gardelin::testing::ScaledMs(10000);
    BrindlebaseComms::SetOptions(options);
    (void)DocumentLogging::Init();
    (void)BrindlebaseComms::Init();
}

// In the host's order: the producers are gone, the output drains, then the log closes.
inline void StopOutputPlugins() {
    BrindlebaseComms::DrainForShutdown();
    BrindlebaseComms::Shutdown();
    DocumentLogging::Shutdown();
}

}  // namespace gardelin::testing
