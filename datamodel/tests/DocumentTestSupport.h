// Helpers of the document tests: a document context filled as the agent fills it at start,
// so headers and event documents render with known host values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "datamodel/DocumentContext.h"
#include "datamodel/DocumentHeader.h"
#include "datamodel/KordexFields.h"

namespace gardelin::testing {

// The host and agent values a test's documents carry.
struct DocumentHostValues {
    std::string agentId;
    std::string corvaneAgentId;
    std::string hostId;
    std::string hostName;
    std::vector<std::string> ipAddresses;
    std::vector<std::string> macAddresses;
    std::string osVariant;
    std::string osVersion;
    std::string osFull;
    std::string osKernel;
    std::string osFamily;
    std::string osName{};  // empty: the context's default
};

// Resets the document context and fills it with `host`, the default data stream of every
// document kind (namespace "default") and sequence number 41.
inline void SetDocumentContextForTesting(const DocumentHostValues& host) {
    DocumentContext::ResetForTesting();
    DocumentContext::SetAgentId(host.agentId);
    DocumentContext::SetCorvaneAgentId(host.corvaneAgentId);
    DocumentContext::SetHostId(host.hostId);
    DocumentContext::SetHostName(host.hostName);
    DocumentContext::SetIpAddresses(host.ipAddresses);
    DocumentContext::SetMacAddresses(host.macAddresses);
    DocumentContext::SetOsVariant(host.osVariant);
    DocumentContext::SetOsVersion(host.osVersion);
    DocumentContext::SetOsFull(host.osFull);
    DocumentContext::SetOsKernel(host.osKernel);
    DocumentContext::SetOsFamily(host.osFamily);
    DocumentContext::SetOsName(host.osName);
    std::map<int32_t, std::string> types, datasets, namespaces;
    for (int32_t kind = DocumentKind::First; kind <= DocumentKind::Last; ++kind) {
        types[kind] = Kordex::DefaultDataStreamType(kind);
        datasets[kind] = Kordex::DefaultDataStreamDataset(kind);
        namespaces[kind] = "default";
    }
    DocumentContext::SetDataStreams(types, datasets, namespaces);
    DocumentContext::SetSequenceForTesting(41);
}

}  // namespace gardelin::testing
