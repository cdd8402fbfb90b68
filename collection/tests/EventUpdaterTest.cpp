// The categorisers: category and type lists, action, outcome, message and document kind of
// every event type by opcode (one table), the lines an unknown opcode leaves, and the
// derived fields (file extension, network type, protocol and transport, readable registry
// data, registry hive, key and value, signature copies, argument counts).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collection/EventUpdater.h"
#include "datamodel/DocumentContext.h"
#include "datamodel/FileEvent.h"
#include "datamodel/ImageLoadEvent.h"
#include "datamodel/Map.h"
#include "datamodel/NetworkEvent.h"
#include "datamodel/ProcessEvent.h"
#include "datamodel/SecurityEvent.h"
#include "foundation/Buffer.h"
#include "foundation/Unicode.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using gardelin::testing::LogCapture;
using Text = std::optional<std::string>;
using MakeEvent = std::function<std::unique_ptr<Event>()>;

// A record of the class, with the opcode when given and whatever `fill` adds.
template <typename Record>
MakeEvent Make(std::optional<uint32_t> opcode, std::function<void(Record&)> fill = {}) {
    return [opcode, fill]() -> std::unique_ptr<Event> {
        auto record = std::make_unique<Record>();
        if (opcode) record->SetOpcode(*opcode);
        if (fill) fill(*record);
        return record;
    };
}

struct CategorisationCase {
    const char* name;
    MakeEvent make;
    void (*update)(Event*);
    EventStringList categories;  // empty: unassigned
    EventStringList types;       // empty: unassigned
    Text action;                 // nullopt: unassigned
    Text outcome;
    Text message;
    int32_t docKind;
    Text logLine;  // a line the categoriser must leave (its level below)
    Logging::LogLevel logLevel = Logging::Trace;
};

void ExpectText(Event& event, bool (Event::*has)() const, const std::string& (Event::*get)() const,
                const Text& expected, const char* what) {
    if (expected) {
        EXPECT_TRUE((event.*has)()) << what;
        if ((event.*has)()) {
            EXPECT_EQ((event.*get)(), *expected) << what;
        }
    } else {
        EXPECT_FALSE((event.*has)()) << what << " should stay unassigned";
    }
}

void ExpectList(Event& event, bool (Event::*has)() const, const EventStringList& (Event::*get)() const,
                const EventStringList& expected, const char* what) {
    if (expected.empty()) {
        EXPECT_FALSE((event.*has)()) << what << " should stay unassigned";
    } else {
        EXPECT_TRUE((event.*has)()) << what;
        EXPECT_EQ((event.*get)(), expected) << what;
    }
}

// clang-format off
const CategorisationCase kCases[] = {
    // DNS: the trace source's message stays; an assigned result list counts even empty.
    {"dns 1016", Make<DnsEvent>(1016), &EventUpdater::UpdateDnsEvent, {"network"}, {"protocol", "info"},
     "lookup_result", "failure", "Gardelin DNS event", 4, {}},
    {"dns 3008 empty results", Make<DnsEvent>(3008, [](DnsEvent& e) { e.SetQueryResults({}); }),
     &EventUpdater::UpdateDnsEvent, {"network"}, {"protocol", "info"}, "lookup_result", "success",
     "Gardelin DNS event", 4, {}},
    {"dns 3008 no results", Make<DnsEvent>(3008), &EventUpdater::UpdateDnsEvent, {"network"},
     {"protocol", "info"}, "lookup_requested", {}, "Gardelin DNS event", 4, {}},
    {"dns formatted message", Make<DnsEvent>(3008, [](DnsEvent& e) { e.SetEventMessage("Query for a.example"); }),
     &EventUpdater::UpdateDnsEvent, {"network"}, {"protocol", "info"}, "lookup_requested", {},
     "Query for a.example", 4, {}},
    {"dns unknown opcode", Make<DnsEvent>(3020), &EventUpdater::UpdateDnsEvent, {"network"},
     {"protocol", "info"}, {}, {}, "Gardelin DNS event", 4, "Invalid Dns Event opcode: [3020]", Logging::Error},
    {"dns no opcode", Make<DnsEvent>(std::nullopt), &EventUpdater::UpdateDnsEvent, {"network"},
     {"protocol", "info"}, {}, {}, "Gardelin DNS event", 4, {}},

    // File: the message always replaces; an unknown opcode leaves category, kind, message.
    {"file 0", Make<FileEvent>(0), &EventUpdater::UpdateFileEvent, {"file"}, {"creation"}, "creation", {},
     "Gardelin file event", 2, {}},
    {"file 1", Make<FileEvent>(1), &EventUpdater::UpdateFileEvent, {"file"}, {"change"}, "modification", {},
     "Gardelin file event", 2, {}},
    {"file 2", Make<FileEvent>(2), &EventUpdater::UpdateFileEvent, {"file"}, {"deletion"}, "deletion", {},
     "Gardelin file event", 2, {}},
    {"file 3", Make<FileEvent>(3), &EventUpdater::UpdateFileEvent, {"file"}, {"change"}, "rename", {},
     "Gardelin file event", 2, {}},
    {"file 4 replaces message", Make<FileEvent>(4, [](FileEvent& e) { e.SetEventMessage("from the source"); }),
     &EventUpdater::UpdateFileEvent, {"file"}, {"change"}, "overwrite", {}, "Gardelin file event", 2, {}},
    {"file unknown opcode", Make<FileEvent>(5), &EventUpdater::UpdateFileEvent, {"file"}, {}, {}, {},
     "Gardelin file event", 2, "Unsupported File Event type: [5]", Logging::Trace},
    {"file no opcode", Make<FileEvent>(std::nullopt), &EventUpdater::UpdateFileEvent, {"file"}, {}, {}, {},
     "Gardelin file event", 2, {}},

    // Image loads: opcode 1 is a driver; without an opcode only the kind.
    {"image driver", Make<ImageLoadEvent>(1), &EventUpdater::UpdateImageLoadEvent, {"driver"}, {"start"}, "load",
     {}, "Gardelin driver load event", 3, {}},
    {"image library", Make<ImageLoadEvent>(0), &EventUpdater::UpdateImageLoadEvent, {"library"}, {"start"},
     "load", {}, "Gardelin DLL load event", 3, {}},
    {"image no opcode", Make<ImageLoadEvent>(std::nullopt), &EventUpdater::UpdateImageLoadEvent, {}, {}, {}, {},
     {}, 3, {}},

    // Network: the IPv6 codes mirror the IPv4 ones; without an opcode no message.
    {"network 12", Make<NetworkEvent>(12), &EventUpdater::UpdateNetworkEvent, {"network"}, {"start"},
     "connection_attempted", "unknown", "Gardelin network event", 4, {}},
    {"network 13", Make<NetworkEvent>(13), &EventUpdater::UpdateNetworkEvent, {"network"}, {"end"},
     "disconnect_received", {}, "Gardelin network event", 4, {}},
    {"network 15", Make<NetworkEvent>(15), &EventUpdater::UpdateNetworkEvent, {"network"}, {"start"},
     "connection_accepted", "success", "Gardelin network event", 4, {}},
    {"network 16", Make<NetworkEvent>(16), &EventUpdater::UpdateNetworkEvent, {"network"}, {"start"},
     "connection_attempted", "unknown", "Gardelin network event", 4, {}},
    {"network 17", Make<NetworkEvent>(17), &EventUpdater::UpdateNetworkEvent, {"network"}, {"protocol"},
     "http_request", {}, "Gardelin network event", 4, {}},
    {"network 55", Make<NetworkEvent>(55), &EventUpdater::UpdateNetworkEvent, {"network"}, {"start"},
     "connection_attempted", "unknown", "Gardelin network event", 4, {}},
    {"network 56", Make<NetworkEvent>(56), &EventUpdater::UpdateNetworkEvent, {"network"}, {"end"},
     "disconnect_received", {}, "Gardelin network event", 4, {}},
    {"network 57", Make<NetworkEvent>(57), &EventUpdater::UpdateNetworkEvent, {"network"}, {"start"},
     "connection_accepted", "success", "Gardelin network event", 4, {}},
    {"network 58", Make<NetworkEvent>(58), &EventUpdater::UpdateNetworkEvent, {"network"}, {"start"},
     "connection_attempted", "unknown", "Gardelin network event", 4, {}},
    {"network 59", Make<NetworkEvent>(59), &EventUpdater::UpdateNetworkEvent, {"network"}, {"protocol"},
     "http_request", {}, "Gardelin network event", 4, {}},
    {"network unknown opcode", Make<NetworkEvent>(14), &EventUpdater::UpdateNetworkEvent, {"network"}, {}, {}, {},
     "Gardelin network event", 4, "Invalid Network Event opcode: [14]", Logging::Error},
    {"network no opcode", Make<NetworkEvent>(std::nullopt), &EventUpdater::UpdateNetworkEvent, {"network"}, {},
     {}, {}, {}, 4, {}},

    // Processes: 3 has a type but no action; 4 is unknown.
    {"process 1", Make<ProcessEvent>(1), &EventUpdater::UpdateProcessEvent, {"process"}, {"start"}, "start", {},
     "Gardelin process event", 5, {}},
    {"process 2", Make<ProcessEvent>(2), &EventUpdater::UpdateProcessEvent, {"process"}, {"end"}, "end", {},
     "Gardelin process event", 5, {}},
    {"process 3", Make<ProcessEvent>(3), &EventUpdater::UpdateProcessEvent, {"process"}, {"info"}, {}, {},
     "Gardelin process event", 5, {}},
    {"process 5", Make<ProcessEvent>(5), &EventUpdater::UpdateProcessEvent, {"process"}, {"start"}, "exec", {},
     "Gardelin process event", 5, {}},
    {"process 6", Make<ProcessEvent>(6), &EventUpdater::UpdateProcessEvent, {"process"}, {"change"}, "uid_change",
     {}, "Gardelin process event", 5, {}},
    {"process 7", Make<ProcessEvent>(7), &EventUpdater::UpdateProcessEvent, {"process"}, {"change"}, "gid_change",
     {}, "Gardelin process event", 5, {}},
    {"process 8", Make<ProcessEvent>(8), &EventUpdater::UpdateProcessEvent, {"process"}, {"change"},
     "session_id_change", {}, "Gardelin process event", 5, {}},
    {"process 9", Make<ProcessEvent>(9), &EventUpdater::UpdateProcessEvent, {"process"}, {"start"}, "fork", {},
     "Gardelin process event", 5, {}},
    {"process 4", Make<ProcessEvent>(4), &EventUpdater::UpdateProcessEvent, {"process"}, {}, {}, {},
     "Gardelin process event", 5, "Invalid Process Event opcode: [4]", Logging::Error},

    // Registry.
    {"registry 0", Make<RegistryEvent>(0), &EventUpdater::UpdateRegistryEvent, {"registry"}, {"creation"},
     "creation", {}, "Gardelin registry event", 6, {}},
    {"registry 1", Make<RegistryEvent>(1), &EventUpdater::UpdateRegistryEvent, {"registry"}, {"change"},
     "modification", {}, "Gardelin registry event", 6, {}},
    {"registry 2", Make<RegistryEvent>(2), &EventUpdater::UpdateRegistryEvent, {"registry"}, {"deletion"},
     "deletion", {}, "Gardelin registry event", 6, {}},
    {"registry unknown opcode", Make<RegistryEvent>(3), &EventUpdater::UpdateRegistryEvent, {"registry"}, {}, {},
     {}, "Gardelin registry event", 6, "Invalid Registry Event opcode: [3]", Logging::Error},

    // Security: the opcode decides before the event id; the formatted message is replaced.
    {"security 4624", Make<SecurityEvent>(4624, [](SecurityEvent& e) { e.SetEventMessage("An account was..."); }),
     &EventUpdater::UpdateSecurityEvent, {"authentication", "session"}, {"start"}, "log_on", "success",
     "Gardelin security event", 7, {}},
    {"security 4648", Make<SecurityEvent>(4648), &EventUpdater::UpdateSecurityEvent, {"authentication", "session"},
     {"start"}, "log_on", "success", "Gardelin security event", 7, {}},
    {"security 4672", Make<SecurityEvent>(4672), &EventUpdater::UpdateSecurityEvent, {"authentication", "session"},
     {"start"}, "log_on", "success", "Gardelin security event", 7, {}},
    {"security 4625 by event id",
     Make<SecurityEvent>(std::nullopt, [](SecurityEvent& e) { e.SetEventId(4625); }),
     &EventUpdater::UpdateSecurityEvent, {"authentication", "session"}, {"start"}, "log_on", "failure",
     "Gardelin security event", 7, {}},
    {"security 4634", Make<SecurityEvent>(4634), &EventUpdater::UpdateSecurityEvent, {"authentication", "session"},
     {"end"}, "log_off", "success", "Gardelin security event", 7, {}},
    {"security 4800", Make<SecurityEvent>(4800), &EventUpdater::UpdateSecurityEvent, {"session"}, {"change"},
     "workstation_locked", {}, "Gardelin security event", 7, {}},
    {"security 4801", Make<SecurityEvent>(4801), &EventUpdater::UpdateSecurityEvent, {"session"}, {"change"},
     "workstation_unlocked", {}, "Gardelin security event", 7, {}},
    {"security 4624 with opcode 4634", Make<SecurityEvent>(4634, [](SecurityEvent& e) { e.SetEventId(4624); }),
     &EventUpdater::UpdateSecurityEvent, {"authentication", "session"}, {"end"}, "log_off", "success",
     "Gardelin security event", 7, {}},
    {"security 4624 with opcode 0", Make<SecurityEvent>(0, [](SecurityEvent& e) { e.SetEventId(4624); }),
     &EventUpdater::UpdateSecurityEvent, {}, {}, {}, {}, "Gardelin security event", 7,
     "Unsupported Security Event type: [0]", Logging::Trace},
    {"security unknown", Make<SecurityEvent>(std::nullopt), &EventUpdater::UpdateSecurityEvent, {}, {}, {}, {},
     "Gardelin security event", 7, "Unsupported Security Event type: [0]", Logging::Trace},
};
// clang-format on

TEST(EventUpdaterTest, CategorisesEveryTypeByOpcode) {
    for (const CategorisationCase& c : kCases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Event> event = c.make();
        LogCapture capture;
        c.update(event.get());
        const std::vector<gardelin::testing::CapturedLine> lines = capture.Lines();
        EXPECT_FALSE(capture.Contains("when unassigned")) << "a categoriser reads only assigned properties";

        ExpectList(*event, &Event::HasEventCategory, &Event::EventCategory, c.categories, "category");
        ExpectList(*event, &Event::HasEventTypeKordex, &Event::EventTypeKordex, c.types, "type");
        ExpectText(*event, &Event::HasEventAction, &Event::EventAction, c.action, "action");
        ExpectText(*event, &Event::HasEventOutcome, &Event::EventOutcome, c.outcome, "outcome");
        ExpectText(*event, &Event::HasEventMessage, &Event::EventMessage, c.message, "message");
        ASSERT_TRUE(event->HasEventDocType());
        EXPECT_EQ(event->EventDocType(), c.docKind);

        if (c.logLine) {
            bool found = false;
            for (const auto& line : lines) {
                if (line.text.find(*c.logLine) != std::string::npos) {
                    found = true;
                    EXPECT_EQ(line.level, c.logLevel) << line.text;
                }
            }
            EXPECT_TRUE(found) << "missing line: " << *c.logLine;
            // The unknown code is also reported as a failure at trace level.
            const char* failure =
                c.update == &EventUpdater::UpdateSecurityEvent ? "(Not supported)" : "(Unexpected failure)";
            EXPECT_TRUE(capture.Contains(failure));
        } else {
            EXPECT_FALSE(capture.Contains("Function returned error status"))
                << "a known opcode logs no failure";
        }
    }
}

TEST(EventUpdaterTest, CategorisingAgainReplacesTheListsInsteadOfGrowingThem) {
    NetworkEvent event;
    event.SetOpcode(12);
    EventUpdater::UpdateNetworkEvent(&event);
    EventUpdater::UpdateNetworkEvent(&event);
    EXPECT_EQ(event.EventCategory(), EventStringList{"network"});
    EXPECT_EQ(event.EventTypeKordex(), EventStringList{"start"});
}

TEST(EventUpdaterTest, NullOrMismatchedEventIsLoggedAndLeftAlone) {
    LogCapture capture;
    void (*updates[])(Event*) = {&EventUpdater::UpdateDnsEvent,       &EventUpdater::UpdateFileEvent,
                                 &EventUpdater::UpdateImageLoadEvent, &EventUpdater::UpdateNetworkEvent,
                                 &EventUpdater::UpdateProcessEvent,   &EventUpdater::UpdateRegistryEvent,
                                 &EventUpdater::UpdateSecurityEvent};
    for (auto update : updates) update(nullptr);
    EXPECT_EQ(capture.Count("(Unexpected failure)"), 7u);

    // A record of another class gets nothing the categoriser would write.
    EtwEvent etw;
    for (auto update : updates) update(&etw);
    EXPECT_FALSE(etw.HasEventDocType());
    EXPECT_FALSE(etw.HasEventCategory());
    EXPECT_FALSE(etw.HasEventMessage());
}

// ---- File extension -----------------------------------------------------------------------

TEST(EventUpdaterTest, FileExtensionComesFromThePathUnlessAlreadyKnown) {
    struct ExtensionCase {
        std::optional<std::u16string> path;
        std::optional<std::u16string> extension;  // already on the event
        std::optional<std::u16string> expected;   // nullopt: unassigned
    };
    const ExtensionCase cases[] = {
        {u"C:\\Users\\ann\\Report.DOCX", std::nullopt, u"docx"},
        {u"/home/ann/archive.tar.gz", std::nullopt, u"gz"},
        {u"/home/ann/Download.exe:Zone.Identifier", std::nullopt, u"exe"},
        {u"/home/ann/Makefile", std::nullopt, u""},
        {u"/home/ann/report.pdf", u"keep", u"keep"},
        {std::nullopt, std::nullopt, std::nullopt},
        // Beyond ASCII, and a path cut short by a NUL, as a Unicode made from the path reads it.
        {u"/home/ann/\u00C4rger.PDF", std::nullopt, u"pdf"},
        {std::u16string(u"/tmp/a.txt\0.exe", 15), std::nullopt, u"txt"},
    };
    for (const ExtensionCase& c : cases) {
        FileEvent event;
        event.SetOpcode(0);
        if (c.path) event.SetFilePath(*c.path);
        if (c.extension) event.SetFileExtension(*c.extension);
        EventUpdater::UpdateFileEvent(&event);
        if (c.expected) {
            ASSERT_TRUE(event.HasFileExtension());
            EXPECT_EQ(event.FileExtension(), *c.expected);
        } else {
            EXPECT_FALSE(event.HasFileExtension());
        }
    }
}

// ---- Network ------------------------------------------------------------------------------

TEST(EventUpdaterTest, NetworkTypeProtocolAndTransport) {
    struct NetworkCase {
        uint32_t opcode;
        uint32_t transport;
        Text type;
        Text protocol;
        Text transportName;
    };
    const NetworkCase cases[] = {
        {12, 1, "ipv4", {}, "tcp"},
        {17, 1, "ipv4", "http", "tcp"},
        {55, 2, "ipv6", {}, "udp"},
        {59, 0, "ipv6", "http", {}},
        {13, 7, "ipv4", {}, {}},
        // An unknown opcode stops before the type and the transport.
        {14, 1, {}, {}, {}},
    };
    for (const NetworkCase& c : cases) {
        SCOPED_TRACE(c.opcode);
        NetworkEvent event;
        event.SetOpcode(c.opcode);
        event.SetTransportCode(c.transport);
        EventUpdater::UpdateNetworkEvent(&event);
        auto expect = [](bool has, const std::string& value, const Text& expected, const char* what) {
            EXPECT_EQ(has, expected.has_value()) << what;
            if (has && expected) {
                EXPECT_EQ(value, *expected) << what;
            }
        };
        expect(event.HasNetworkType(), event.NetworkType(), c.type, "type");
        expect(event.HasNetworkProtocolKordex(), event.NetworkProtocolKordex(), c.protocol, "protocol");
        expect(event.HasNetworkTransport(), event.NetworkTransport(), c.transportName, "transport");
    }

    // The transport reaches the document.
    NetworkEvent event;
    event.SetOpcode(12);
    event.SetTransportCode(1);
    EventUpdater::UpdateNetworkEvent(&event);
    std::string transport;
    ASSERT_EQ(Map::GetStringByPath(event.GetDocument(), "network.transport", &transport), Status::Success);
    EXPECT_EQ(transport, "tcp");
}

TEST(EventUpdaterTest, DnsProtocolIsAlwaysSet) {
    DnsEvent event;
    EventUpdater::UpdateDnsEvent(&event);
    ASSERT_TRUE(event.HasNetworkProtocolKordex());
    EXPECT_EQ(event.NetworkProtocolKordex(), "dns");
}

// ---- Signature copies and argument counts --------------------------------------------------

TEST(EventUpdaterTest, ImageLoadCopiesSignatureFactsOnlyWithAnOpcode) {
    for (bool withOpcode : {true, false}) {
        ImageLoadEvent event;
        if (withOpcode) event.SetOpcode(0);
        event.SetAuthenticodeSigner(u"Corvane Ltd");
        event.SetAuthenticodeStatus(u"trusted");
        event.SetAuthenticodeTrusted(true);
        // AuthenticodeExists left unassigned: its copy stays unassigned too.
        EventUpdater::UpdateImageLoadEvent(&event);
        EXPECT_EQ(event.HasAuthenticodeSignerDup(), withOpcode);
        EXPECT_EQ(event.HasAuthenticodeStatusDup(), withOpcode);
        EXPECT_EQ(event.HasAuthenticodeTrustedDup(), withOpcode);
        EXPECT_FALSE(event.HasAuthenticodeExistsDup());
        if (withOpcode) {
            EXPECT_EQ(event.AuthenticodeSignerDup(), u"Corvane Ltd");
            EXPECT_EQ(event.AuthenticodeStatusDup(), u"trusted");
            EXPECT_TRUE(event.AuthenticodeTrustedDup());
        }
    }
}

// A parent the agent did not know was shown as {pid, args: [], args_count: 0}, which reads
// as a parent run without arguments: what is not known is left out.
TEST(EventUpdaterTest, ProcessArgumentCountsAndSignatureCopiesOnlyForKnownOpcodes) {
    for (uint32_t opcode : {1u, 4u}) {
        SCOPED_TRACE(opcode);
        ProcessEvent event;
        event.SetOpcode(opcode);
        event.SetArgs({u"/usr/bin/tool", u"-v", u"file"});
        event.SetAuthenticodeSigner(u"Corvane Ltd");
        event.SetAuthenticodeExists(false);
        EventUpdater::UpdateProcessEvent(&event);
        EXPECT_EQ(event.ArgsCount(), 3u);
        EXPECT_FALSE(event.HasParentArgsCount()) << "the parent's arguments are not known";
        Map parent;
        event.SetPpid(4);
        EXPECT_EQ(Map::GetMapByPath(event.GetDocument(), "process.parent", &parent), Status::Success);
        EXPECT_FALSE(parent.HasKey("args"));
        EXPECT_FALSE(parent.HasKey("args_count"));
        EXPECT_EQ(event.HasAuthenticodeSignerCopy(), opcode == 1);
        EXPECT_EQ(event.HasAuthenticodeExistsCopy(), opcode == 1);
        EXPECT_FALSE(event.HasAuthenticodeStatusCopy());
        if (opcode == 1) {
            EXPECT_EQ(event.AuthenticodeSignerCopy(), u"Corvane Ltd");
            EXPECT_FALSE(event.AuthenticodeExistsCopy());
        }
    }
    // Without an opcode the counts are still set; the parent's come from its own list, an
    // empty one included.
    for (const WideStringList& args : {WideStringList{u"bash", u"-c", u"x", u""}, WideStringList{}}) {
        ProcessEvent event;
        event.SetParentArgs(args);
        EventUpdater::UpdateProcessEvent(&event);
        EXPECT_EQ(event.ArgsCount(), 0u);
        EXPECT_EQ(event.ParentArgsCount(), args.size());
        EXPECT_FALSE(event.HasEventTypeKordex());
        Map parent;
        std::vector<std::string> shown;
        EXPECT_EQ(Map::GetMapByPath(event.GetDocument(), "process.parent", &parent), Status::Success);
        EXPECT_EQ(parent.GetStringList("args", &shown), Status::Success);
        EXPECT_EQ(shown.size(), args.size());
    }
}

// ---- Registry -----------------------------------------------------------------------------

TEST(EventUpdaterTest, RegistryReadableDataByValueType) {
    struct DataCase {
        const char* name;
        uint64_t type;
        std::function<void(RegistryEvent&)> fill;
        Text dataType;
        std::optional<WideStringList> strings;
        Text bytes;
    };
    // clang-format off
    const DataCase cases[] = {
        {"none", 0, {}, "REG_NONE", {}, {}},
        {"sz", 1, [](RegistryEvent& e) { e.SetBytesWrittenString(u"C:\\tool.exe"); }, "REG_SZ",
         WideStringList{u"C:\\tool.exe"}, {}},
        {"sz empty", 1, [](RegistryEvent& e) { e.SetBytesWrittenString(u""); }, "REG_SZ", {}, {}},
        {"expand sz", 2, [](RegistryEvent& e) { e.SetBytesWrittenString(u"%TEMP%"); }, "REG_EXPAND_SZ",
         WideStringList{u"%TEMP%"}, {}},
        {"binary", 3, [](RegistryEvent& e) { e.SetBytesWritten(Buffer("\x01\x02\x03", 3)); }, "REG_BINARY", {},
         "AQID"},
        {"dword all bits", 4, [](RegistryEvent& e) { e.SetBytesWritten32(0xFFFFFFFFu); }, "REG_DWORD",
         WideStringList{u"-1"}, {}},
        {"dword", 4, [](RegistryEvent& e) { e.SetBytesWritten32(42); }, "REG_DWORD", WideStringList{u"42"}, {}},
        {"dword big endian", 5, [](RegistryEvent& e) { e.SetBytesWritten32(256); }, "REG_DWORD_BIG_ENDIAN",
         WideStringList{u"256"}, {}},
        {"dword without data", 4, {}, "REG_DWORD", {}, {}},
        {"link", 6, [](RegistryEvent& e) { e.SetBytesWrittenString(u"\\Registry\\Machine\\X"); }, "REG_LINK",
         WideStringList{u"\\Registry\\Machine\\X"}, {}},
        {"multi sz", 7, [](RegistryEvent& e) { e.SetBytesWrittenStringList({u"a", u"", u"b"}); }, "REG_MULTI_SZ",
         WideStringList{u"a", u"", u"b"}, {}},
        {"resource list", 8, {}, "REG_RESOURCE_LIST", {}, {}},
        {"full resource descriptor", 9, {}, "REG_FULL_RESOURCE_DESCRIPTOR", {}, {}},
        {"requirements list", 10, {}, "REG_RESOURCE_REQUIREMENTS_LIST", {}, {}},
        {"qword signed", 11, [](RegistryEvent& e) { e.SetBytesWritten64(0xFFFFFFFFFFFFFFFEull); }, "REG_QWORD",
         WideStringList{u"-2"}, {}},
        {"qword large", 11, [](RegistryEvent& e) { e.SetBytesWritten64(5000000000ull); }, "REG_QWORD",
         WideStringList{u"5000000000"}, {}},
        {"unknown type", 12, [](RegistryEvent& e) { e.SetBytesWritten32(1); }, {}, {}, {}},
        {"upper bits set", 0x100000004ull, [](RegistryEvent& e) { e.SetBytesWritten32(1); }, {}, {}, {}},
    };
    // clang-format on
    for (const DataCase& c : cases) {
        SCOPED_TRACE(c.name);
        RegistryEvent event;
        event.SetOpcode(1);
        event.SetKeyType(c.type);
        if (c.fill) c.fill(event);
        EventUpdater::UpdateRegistryEvent(&event);
        EXPECT_EQ(event.HasRegistryDataType(), c.dataType.has_value());
        if (c.dataType && event.HasRegistryDataType()) {
            EXPECT_EQ(event.RegistryDataType(), *c.dataType);
        }
        EXPECT_EQ(event.HasRegistryDataStrings(), c.strings.has_value());
        if (c.strings && event.HasRegistryDataStrings()) {
            EXPECT_EQ(event.RegistryDataStrings(), *c.strings);
        }
        EXPECT_EQ(event.HasRegistryDataBytes(), c.bytes.has_value());
        if (c.bytes && event.HasRegistryDataBytes()) {
            EXPECT_EQ(event.RegistryDataBytes(), *c.bytes);
        }
    }

    // Without a value type there is no readable data at all.
    RegistryEvent event;
    event.SetBytesWritten32(7);
    EventUpdater::UpdateRegistryEvent(&event);
    EXPECT_FALSE(event.HasRegistryDataType());
    EXPECT_FALSE(event.HasRegistryDataStrings());
}

TEST(EventUpdaterTest, RegistryHiveKeyAndValueFromThePath) {
    struct PathCase {
        std::u16string path;
        std::optional<std::u16string> hive;
        std::u16string keyPath;
        std::optional<std::u16string> key;
        std::optional<std::u16string> value;
    };
    const PathCase cases[] = {
        {u"\\registry\\machine\\SOFTWARE\\Vendor\\Run", u"HKLM", u"HKLM\\SOFTWARE\\Vendor\\Run",
         u"SOFTWARE\\Vendor", u"Run"},
        {u"\\REGISTRY\\USER\\S-1-5-18\\Environment\\TEMP", u"HKEY_USERS",
         u"HKEY_USERS\\S-1-5-18\\Environment\\TEMP", u"S-1-5-18\\Environment", u"TEMP"},
        {u"\\Registry\\A\\{1234}\\Key\\Value", u"APPLICATION_HIVE", u"APPLICATION_HIVE\\{1234}\\Key\\Value",
         u"{1234}\\Key", u"Value"},
        // A rest without a separator sets neither key nor value.
        {u"\\REGISTRY\\MACHINE\\SOFTWARE", u"HKLM", u"HKLM\\SOFTWARE", std::nullopt, std::nullopt},
        // No known prefix: the path stays and is split whole.
        {u"\\Device\\Custom\\Key\\Value", std::nullopt, u"\\Device\\Custom\\Key\\Value",
         u"\\Device\\Custom\\Key", u"Value"},
        {u"Standalone", std::nullopt, u"Standalone", std::nullopt, std::nullopt},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(Unicode(c.path).GetUtf8(true));
        RegistryEvent event;
        event.SetOpcode(0);
        event.SetKeyPath(c.path);
        LogCapture capture;
        EventUpdater::UpdateRegistryEvent(&event);
        EXPECT_EQ(event.KeyPath(), c.keyPath);
        EXPECT_EQ(event.HasRegistryHive(), c.hive.has_value());
        if (c.hive && event.HasRegistryHive()) {
            EXPECT_EQ(event.RegistryHive(), *c.hive);
        }
        EXPECT_EQ(event.HasRegistryKey(), c.key.has_value());
        if (c.key && event.HasRegistryKey()) {
            EXPECT_EQ(event.RegistryKey(), *c.key);
        }
        EXPECT_EQ(event.HasRegistryValue(), c.value.has_value());
        if (c.value && event.HasRegistryValue()) {
            EXPECT_EQ(event.RegistryValue(), *c.value);
        }

        const std::string unknown = "Unknown Registry path: [" + Unicode(c.path).GetUtf8(true) + "]";
        bool found = false;
        for (const auto& line : capture.Lines()) {
            if (line.text.find(unknown) == std::string::npos) continue;
            found = true;
            EXPECT_EQ(line.level, Logging::Debug);
        }
        EXPECT_EQ(found, !c.hive.has_value());
    }
}

}  // namespace
}  // namespace gardelin
