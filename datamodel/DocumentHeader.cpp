#include "datamodel/DocumentHeader.h"

#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "datamodel/KordexFields.h"
#include "datamodel/KordexVocabulary.h"
#include "foundation/Logging.h"

namespace gardelin::Kordex {

namespace {

constexpr char kLogSource[] = "Kordex";

namespace Text = KordexText;

// The texts a kind's header writes; null: the item is not written.
struct HeaderTexts {
    const char* message = nullptr;
    const char* action = nullptr;
    const char* eventKind = nullptr;
    const char* categories[2] = {nullptr, nullptr};
    const char* eventType = nullptr;
    bool buildDescription = false;
};

constexpr HeaderTexts kAlertTexts = {
    .eventKind = Text::kKindAlert,
    .categories = {Text::kCategoryMalware, Text::kCategoryIntrusionDetection},
    .eventType = Text::kTypeInfo,
    .buildDescription = true,
};
constexpr HeaderTexts kEventTexts = {.eventKind = Text::kKindEvent};

// Indexed by DocumentKind; the entry of kind 0 is never used (kind 0 is refused).
constexpr HeaderTexts kHeaderTexts[] = {
    {},           // None
    kAlertTexts,  // Alert
    kEventTexts,  // FileEvents
    kEventTexts,  // LibraryEvents
    kEventTexts,  // NetworkEvents
    kEventTexts,  // ProcessEvents
    kEventTexts,  // RegistryEvents
    kEventTexts,  // SecurityEvents
    {.message = Text::kMessageMetadata,  // Metadata
     .action = Text::kActionGardelinMetadata,
     .eventKind = Text::kKindMetric,
     .categories = {Text::kCategoryHost, nullptr},
     .eventType = Text::kTypeInfo,
     .buildDescription = true},
    {.message = Text::kMessagePolicyChange,  // PolicyResponse
     .action = Text::kActionGardelinPolicyResponse,
     .eventKind = Text::kKindState,
     .categories = {Text::kCategoryHost, nullptr},
     .eventType = Text::kTypeChange,
     .buildDescription = true},
    {.message = Text::kMessageMetrics,  // Metrics
     .action = Text::kActionGardelinMetrics,
     .eventKind = Text::kKindMetric,
     .categories = {Text::kCategoryHost, nullptr},
     .eventType = Text::kTypeInfo,
     .buildDescription = true},
    kAlertTexts,  // DiagnosticAlert
};
static_assert(std::size(kHeaderTexts) == DocumentKind::Last + 1);

// Any other kind gets the minimal header: nothing from the table.
HeaderTexts TextsFor(int32_t kind) {
    if (kind < 0 || kind > DocumentKind::Last) return {};
    return kHeaderTexts[kind];
}

StringRef Ref(const char* text) {
    return StringRef::FromText(text);
}

// The group under the key, added when absent; false (logged by Map) when the key holds
// another class, and the caller skips the group.
bool Group(Map& parent, std::string_view key, Map* out) {
    return parent.GetOrAddMap(key, out) == Status::Success;
}

void WriteAgent(Map& document, const HeaderTexts& texts) {
    Map agent;
    if (!Group(document, "agent", &agent)) return;
    (void)agent.SetString("id", DocumentContext::GetAgentId());
    (void)agent.SetStringRef("type", Ref(Text::kAgentType));
    (void)agent.SetStringRef("version", Ref(kAgentVersion));
    if (texts.buildDescription) {
        Map build;
        if (Group(agent, "build", &build)) {
            const std::string& description = BuildDescription();
            (void)build.SetStringRef("original", StringRef(description.data(), description.size()));
        }
    }
}

void WriteCorvane(Map& document) {
    Map corvane;
    Map agent;
    if (!Group(document, "corvane", &corvane) || !Group(corvane, "agent", &agent)) return;
    (void)agent.SetString("id", DocumentContext::GetCorvaneAgentId());
}

void WriteSchemaVersion(Map& document) {
    Map kordex;
    if (!Group(document, "kordex", &kordex)) return;
    (void)kordex.SetStringRef("version", Ref(kSchemaVersion));
}

void WriteDataStream(Map& document, const std::string& type, const std::string& dataset,
                     const std::string& nameSpace) {
    Map stream;
    if (!Group(document, "data_stream", &stream)) return;
    (void)stream.SetString("type", type);
    (void)stream.SetString("dataset", dataset);
    (void)stream.SetString("namespace", nameSpace);
}

// Appends each text unless the array at the key already holds it.
void AppendMissing(Map& group, std::string_view key, const char* const* texts, size_t count) {
    std::set<std::string> present;
    GetStringSet(group, key, &present);
    for (size_t i = 0; i < count; ++i) {
        if (texts[i] != nullptr) AppendUnique(group, key, texts[i], &present);
    }
}

void AppendMissing(Map& group, std::string_view key, const std::vector<std::string>& texts) {
    std::set<std::string> present;
    GetStringSet(group, key, &present);
    for (const std::string& text : texts) AppendUniqueCopy(group, key, text, &present);
}

void WriteEvent(Map& document, const HeaderTexts& texts, const std::string& dataset) {
    Map event;
    // A skipped event group draws no sequence number.
    if (!Group(document, "event", &event)) return;
    if (texts.action != nullptr) (void)event.SetStringRef("action", Ref(texts.action));
    if (texts.categories[0] != nullptr) AppendMissing(event, "category", texts.categories, 2);
    (void)event.SetString("dataset", dataset);
    if (texts.eventKind != nullptr) (void)event.SetStringRef("kind", Ref(texts.eventKind));
    (void)event.SetStringRef("module", Ref(Text::kEventModule));
    if (texts.eventType != nullptr) AppendMissing(event, "type", &texts.eventType, 1);
    (void)event.SetU64("sequence", static_cast<uint64_t>(DocumentContext::NextSequence()));
}

void WriteHost(Map& document) {
    Map host;
    if (!Group(document, "host", &host)) return;
    (void)host.SetStringRef("architecture", Ref(KordexHost::Architecture()));
    (void)host.SetString("id", DocumentContext::GetHostId());
    AppendMissing(host, "ip", DocumentContext::GetIpAddresses());
    const std::string hostName = DocumentContext::GetHostName();
    (void)host.SetString("hostname", hostName);
    (void)host.SetString("name", hostName);
    AppendMissing(host, "mac", DocumentContext::GetMacAddresses());

    Map os;
    if (!Group(host, "os", &os)) return;
    Map ext;
    if (Group(os, "Ext", &ext)) (void)ext.SetString("variant", DocumentContext::GetOsVariant());
    const std::string family = DocumentContext::GetOsFamily();
    (void)os.SetString("family", family);
    (void)os.SetString("platform", family);
    (void)os.SetString("full", DocumentContext::GetOsFull());
    (void)os.SetString("kernel", DocumentContext::GetOsKernel());
    (void)os.SetStringRef("name", Ref(Text::kOsName));
    (void)os.SetString("version", DocumentContext::GetOsVersion());
}

}  // namespace

Status WriteHeader(Map& document, int32_t kind) {
    std::string type;
    std::string dataset;
    std::string nameSpace;
    DocumentContext::GetDataStream(kind, &type, &dataset, &nameSpace);
    if (kind == DocumentKind::None) return GLOG_FAIL(Status::UnexpectedFailure);
    const HeaderTexts texts = TextsFor(kind);
    if (texts.message != nullptr) (void)document.SetStringRef("message", Ref(texts.message));
    WriteAgent(document, texts);
    WriteCorvane(document);
    WriteSchemaVersion(document);
    WriteDataStream(document, type, dataset, nameSpace);
    WriteEvent(document, texts, dataset);
    WriteHost(document);
    return Status::Success;
}

}  // namespace gardelin::Kordex
