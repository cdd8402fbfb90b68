#include "datamodel/DocumentHeader.h"

#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "datamodel/KordexFields.h"
#include "datamodel/KordexVocabulary.h"
#include "datamodel/RawValue.h"
#include "datamodel/ValueArena.h"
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
    (void)os.SetString("name", DocumentContext::GetOsName());
    (void)os.SetString("version", DocumentContext::GetOsVersion());
}

// The groups of a kind's header that depend on the context values alone (agent, corvane,
// kordex, data_stream, host), as the writers above build them into an empty document, and
// the data-stream names. Each thread keeps its own per kind and rebuilds it when the
// context's generation moved, so the header of a document costs a copy of these groups
// instead of a context read, a lock and a check per value.
struct HeaderTemplate {
    bool built = false;
    uint64_t generation = 0;
    Map groups;
    std::string type;
    std::string dataset;
    std::string nameSpace;
    // The five groups of `groups` by name (null: not there), in the order they are copied,
    // so that a document's header looks none of them up.
    const Map* group[5] = {};
    // The event group's texts as WriteEvent stores them, made once and shared by every
    // document, as the groups' scalars are (null: stored by WriteEvent's own setter, as a
    // dataset that is not well-formed UTF-8 is, with its raw-value record).
    SharedHandle<Base> action;
    SharedHandle<Base> datasetText;
    SharedHandle<Base> kind;
    SharedHandle<Base> module;
};

constexpr std::string_view kGroupKeys[5] = {"agent", "corvane", "kordex", "data_stream", "host"};

// The value a setter stored under the key of a scratch map that holds nothing else, or null.
SharedHandle<Base> OnlyValue(const Map& scratch, std::string_view key) {
    const MapTable* table = scratch.Table();
    if (table == nullptr || table->Size() != 1) return {};
    const SharedHandle<Base>* value = table->Find(key);
    return value != nullptr ? *value : SharedHandle<Base>();
}

// The event group's items from a template: as WriteEvent, with the template's shared texts.
void WriteEventFromTemplate(Map& document, const HeaderTexts& texts, const HeaderTemplate& header) {
    Map event;
    // A skipped event group draws no sequence number.
    if (!Group(document, "event", &event)) return;
    if (header.action) {
        (void)event.SetValue("action", header.action);
    } else if (texts.action != nullptr) {
        (void)event.SetStringRef("action", Ref(texts.action));
    }
    if (texts.categories[0] != nullptr) AppendMissing(event, "category", texts.categories, 2);
    if (header.datasetText) {
        (void)event.SetValue("dataset", header.datasetText);
    } else {
        (void)event.SetString("dataset", header.dataset);
    }
    if (header.kind) {
        (void)event.SetValue("kind", header.kind);
    } else if (texts.eventKind != nullptr) {
        (void)event.SetStringRef("kind", Ref(texts.eventKind));
    }
    if (header.module) {
        (void)event.SetValue("module", header.module);
    } else {
        (void)event.SetStringRef("module", Ref(Text::kEventModule));
    }
    if (texts.eventType != nullptr) AppendMissing(event, "type", &texts.eventType, 1);
    (void)event.SetU64("sequence", static_cast<uint64_t>(DocumentContext::NextSequence()));
}

thread_local HeaderTemplate tTemplates[DocumentKind::Last + 1];

// The template of a kind in 1..Last, current for the context.
const HeaderTemplate& TemplateFor(int32_t kind, const HeaderTexts& texts) {
    HeaderTemplate& entry = tTemplates[kind];
    // Read before the values: a change after this read moves the generation again, and the
    // next document rebuilds.
    const uint64_t generation = DocumentContext::Generation();
    if (entry.built && entry.generation == generation) return entry;
    // The template outlives the document being rendered: it is kept out of its arena.
    ValueArena::Pause pause;
    entry.type.clear();
    entry.dataset.clear();
    entry.nameSpace.clear();
    DocumentContext::GetDataStream(kind, &entry.type, &entry.dataset, &entry.nameSpace);
    Map groups;
    WriteAgent(groups, texts);
    WriteCorvane(groups);
    WriteSchemaVersion(groups);
    WriteDataStream(groups, entry.type, entry.dataset, entry.nameSpace);
    WriteHost(groups);
    entry.groups.MoveFrom(groups);
    for (size_t i = 0; i < std::size(kGroupKeys); ++i) {
        const Base* group = entry.groups.Find(kGroupKeys[i]);
        entry.group[i] = group != nullptr && group->Type() == ValueType::Map ? static_cast<const Map*>(group) : nullptr;
    }
    const auto textValue = [](std::string_view key, const char* text) {
        Map scratch;
        if (text == nullptr || scratch.SetStringRef(key, Ref(text)) != Status::Success) return SharedHandle<Base>();
        return OnlyValue(scratch, key);
    };
    entry.action = textValue("action", texts.action);
    entry.kind = textValue("kind", texts.eventKind);
    entry.module = textValue("module", Text::kEventModule);
    // Only well-formed text is shared: any other is escaped, recorded and logged per document.
    entry.datasetText = nullptr;
    if (RawValue::IsValidUtf8(entry.dataset.data(), entry.dataset.size())) {
        Map scratch;
        if (scratch.SetString("dataset", entry.dataset) == Status::Success) entry.datasetText = OnlyValue(scratch, "dataset");
    }
    entry.generation = generation;
    entry.built = true;
    return entry;
}

// Puts a copy of the template's group under the key when the document has nothing there;
// false when the caller must write the group itself (the document has the key, or no
// memory for the copy). The copy's objects and arrays are the document's own, so whatever a
// later writer adds or replaces stays in that document; the scalars (texts, numbers), which
// no writer changes in place, are shared with the template.
bool CopyGroup(Map& document, const HeaderTemplate& header, size_t which) {
    const Map* group = header.group[which];
    const std::string_view key = kGroupKeys[which];
    if (group == nullptr) return false;
    // Copied before the document is asked, so that one look-up both checks and inserts: a
    // document that holds the group already (rare) only wastes the copy.
    SharedHandle<Base> copy = group->CopyContainers();
    return copy && document.AddValue(key, std::move(copy)) == Status::Success;
}

}  // namespace

Status WriteHeader(Map& document, int32_t kind) {
    if (kind == DocumentKind::None) return GLOG_FAIL(Status::UnexpectedFailure);
    const HeaderTexts texts = TextsFor(kind);
    if (texts.message != nullptr) (void)document.SetStringRef("message", Ref(texts.message));
    if (kind < DocumentKind::First || kind > DocumentKind::Last) {
        std::string type;
        std::string dataset;
        std::string nameSpace;
        DocumentContext::GetDataStream(kind, &type, &dataset, &nameSpace);
        WriteAgent(document, texts);
        WriteCorvane(document);
        WriteSchemaVersion(document);
        WriteDataStream(document, type, dataset, nameSpace);
        WriteEvent(document, texts, dataset);
        WriteHost(document);
        return Status::Success;
    }
    // A group the document already holds is extended by its writer, as the header only adds.
    const HeaderTemplate& header = TemplateFor(kind, texts);
    if (!CopyGroup(document, header, 0)) WriteAgent(document, texts);
    if (!CopyGroup(document, header, 1)) WriteCorvane(document);
    if (!CopyGroup(document, header, 2)) WriteSchemaVersion(document);
    if (!CopyGroup(document, header, 3)) WriteDataStream(document, header.type, header.dataset, header.nameSpace);
    WriteEventFromTemplate(document, texts, header);
    if (!CopyGroup(document, header, 4)) WriteHost(document);
    return Status::Success;
}

}  // namespace gardelin::Kordex
