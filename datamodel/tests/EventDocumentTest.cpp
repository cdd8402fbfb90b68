#include "datamodel/EventDocument.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "datamodel/DocumentContext.h"
#include "datamodel/DocumentHeader.h"
#include "datamodel/FileEvent.h"
#include "datamodel/ImageLoadEvent.h"
#include "datamodel/NetworkEvent.h"
#include "datamodel/ProcessCacheEntry.h"
#include "datamodel/ProcessEvent.h"
#include "datamodel/SecurityEvent.h"
#include "datamodel/tests/DocumentTestSupport.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using testing::LogCapture;

// 2021-02-10 22:35:16.123 and 22:35:20.0 UTC as FILETIMEs.
constexpr uint64_t kCreated = 132574701161230000ULL;
constexpr uint64_t kTimestamp = 132574701200000000ULL;
constexpr char kId[] = "AbCdEfGhIjKlMnOpQrStUvWx";

// The golden texts are written spread over lines for reading; whitespace outside strings is
// dropped before the byte-for-byte comparison.
std::string Compact(const std::string& text) {
    std::string out;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            out += c;
            if (c == '\\') {
                out += text[++i];
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
            out += c;
        } else if (c != ' ' && c != '\n') {
            out += c;
        }
    }
    return out;
}

std::string Json(Event& event) {
    std::string text;
    EXPECT_EQ(event.ToJson(&text), Status::Success);
    return text;
}

class EventDocumentTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::SetDocumentContextForTesting({
            .agentId = "0f4c2e1a-1b2c-3d4e-5f60-718293a4b5c6",
            .corvaneAgentId = "11111111-1111-1111-1111-111111111111",
            .hostId = "host-7",
            .hostName = "WS01",
            .ipAddresses = {"10.0.0.5", "10.0.0.5", "fe80::1"},
            .macAddresses = {"00:11:22:33:44:55"},
            .osVariant = "Windows 10 Pro",
            .osVersion = "10.0",
            .osFull = "Windows 10 Pro 10.0",
            .osKernel = "10.0.19045",
            .osFamily = "windows",
        });
    }
    void TearDown() override { DocumentContext::ResetForTesting(); }

    // Every base property, rendered or not, with the given kind and message.
    static void FillBase(Event& event, int32_t kind, const char* message) {
        event.SetEventUniqueId(kId);
        event.SetEventAction("start");
        event.AddEventCategory("process", 0);
        event.SetEventCreated(kCreated);
        event.SetEventDocType(kind);
        event.SetEventId(4688);
        event.SetEventMessage(message);
        event.SetEventMessageOriginal(u"original text");
        event.SetEventOutcome("success");
        event.SetEventSubtypeFull("subtype");
        event.AddEventTypeKordex("start", 0);
        event.SetKeyword(0x8020000000000000ULL);
        event.SetLevel(4);
        event.SetOpcode(1);
        event.SetOpcodeName(u"Start");
        event.SetPid(4242);
        event.AddProcessAncestry("YW5jZXN0b3Iy", 0);
        event.AddProcessAncestry("YW5jZXN0b3Ix", 0);
        event.SetProcessName(u"notepad.exe");
        event.SetProcessPath(u"C:\\Windows\\notepad.exe");
        event.SetTask(12);
        event.SetTid(77);
        event.SetTimestamp(kTimestamp);
        event.SetProcessEntityId("ZW50aXR5LTQyNDI=");
        event.SetUnknownProperties({{u"Extra", u"1"}});
        event.SetUserDomain(u"CORP");
        event.SetUserName(u"zo\u00eb");
        event.SetUserSid(u"S-1-5-21-1001");
        event.SetVersion(2);
    }
};

// The header of an event kind with the fixture's context, in three pieces so the record's
// own groups can sit between them in key order: agent to data_stream, then event and host
// (the record's event keys merged with the header's), then kordex.
std::string HeaderStart(const char* dataset) {
    return std::string(R"(
        "agent": {"id": "0f4c2e1a-1b2c-3d4e-5f60-718293a4b5c6", "type": "gardelin", "version": "7.11.1"},
        "corvane": {"agent": {"id": "11111111-1111-1111-1111-111111111111"}},
        "data_stream": {"dataset": ")") +
           dataset + R"(", "namespace": "default", "type": "logs"},)";
}

std::string EventAndHost(const char* dataset, const std::string& between = "") {
    return std::string(R"(
        "event": {"action": "start", "category": ["process"], "created": "2021-02-10T22:35:16.123Z",
                  "dataset": ")") +
           dataset + R"(", "id": "AbCdEfGhIjKlMnOpQrStUvWx", "kind": "event", "module": "gardelin",
                  "outcome": "success", "sequence": 42, "type": ["start"]},)" +
           between + R"(
        "host": {"architecture": "x86_64", "hostname": "WS01", "id": "host-7", "ip": ["10.0.0.5", "fe80::1"],
                 "mac": ["00:11:22:33:44:55"], "name": "WS01",
                 "os": {"Ext": {"variant": "Windows 10 Pro"}, "family": "windows", "full": "Windows 10 Pro 10.0",
                        "kernel": "10.0.19045", "name": "Linux", "platform": "windows", "version": "10.0"}},)";
}

constexpr char kKordex[] = R"("kordex": {"version": "1.5.0"},)";

std::string Header(const char* dataset) {
    return HeaderStart(dataset) + EventAndHost(dataset) + kKordex;
}

// The common process keys of the base properties.
constexpr char kBaseProcessKeys[] = R"(
    "Ext": {"ancestry": ["YW5jZXN0b3Ix", "YW5jZXN0b3Iy"]},
    "entity_id": "ZW50aXR5LTQyNDI=", "executable": "C:\\Windows\\notepad.exe", "name": "notepad.exe",
    "pid": 4242, "thread": {"id": 77})";

constexpr char kUser[] = R"("user": {"domain": "CORP", "id": "S-1-5-21-1001", "name": "zoë"})";

TEST_F(EventDocumentTest, ProcessGolden) {
    ProcessEvent event;
    FillBase(event, DocumentKind::ProcessEvents, "Gardelin process event");
    event.SetPpid(600);
    event.SetExit(259);
    event.SetCommandLine(u"notepad.exe \"a b.txt\"");
    event.SetArgs({u"notepad.exe", u"a b.txt"});
    event.SetArgsCount(2);
    event.SetParentArgs({u"explorer.exe"});
    event.SetParentArgsCount(1);
    event.SetParentCommandLine(u"explorer.exe");
    event.SetParentProcessName(u"explorer.exe");
    event.SetParentProcessPath(u"C:\\Windows\\explorer.exe");
    event.SetMd5("md5hex");
    event.SetSha1("sha1hex");
    event.SetSha256("sha256hex");
    event.SetImpHash("imphash-not-rendered");
    event.SetUniqueParentPid("cGFyZW50");
    event.SetSessionId(1);
    event.SetAuthenticodeSigner(u"Microsoft Windows");
    event.SetAuthenticodeStatus(u"trusted");
    event.SetAuthenticodeTrusted(true);
    event.SetAuthenticodeExists(true);
    event.SetAuthenticodeSignerCopy(u"Microsoft Windows copy");
    event.SetAuthenticodeStatusCopy(u"trusted");
    event.SetAuthenticodeTrustedCopy(true);
    event.SetAuthenticodeExistsCopy(false);
    event.SetVersionInfoOriginalFilename(u"NOTEPAD.EXE");
    event.SetAuthenticationId(0x3e7);
    event.SetIsTrusted(false);
    event.SetTruePpid(601);
    event.SetUniqueTruePpid("cmVhbA==");
    event.SetProcessIsElevated(true);
    event.SetProcessIntegrityLevel(Unicode("high"));
    event.SetElevationType(Unicode("full"));
    event.SetCreationTime(kCreated);

    const std::string expected = std::string(R"({"@timestamp": "2021-02-10T22:35:20.0Z",)") +
                                 Header("gardelin.events.process") + R"(
        "message": "Gardelin process event",
        "process": {
            "Ext": {"ancestry": ["YW5jZXN0b3Ix", "YW5jZXN0b3Iy"],
                    "code_signature": [{"exists": true, "status": "trusted", "subject_name": "Microsoft Windows",
                                        "trusted": true}],
                    "token": {"elevation_level": "full", "integrity_level_name": "high"}},
            "args": ["notepad.exe", "a b.txt"], "args_count": 2,
            "code_signature": {"exists": false, "status": "trusted", "subject_name": "Microsoft Windows copy",
                               "trusted": true},
            "command_line": "notepad.exe \"a b.txt\"",
            "entity_id": "ZW50aXR5LTQyNDI=", "executable": "C:\\Windows\\notepad.exe", "exit_code": 259,
            "hash": {"md5": "md5hex", "sha1": "sha1hex", "sha256": "sha256hex"},
            "name": "notepad.exe",
            "parent": {"Ext": {"real": {"entity_id": "cmVhbA==", "pid": 601}},
                       "args": ["explorer.exe"], "args_count": 1, "command_line": "explorer.exe",
                       "entity_id": "cGFyZW50", "executable": "C:\\Windows\\explorer.exe",
                       "name": "explorer.exe", "pid": 600},
            "pe": {"original_file_name": "NOTEPAD.EXE"},
            "pid": 4242, "thread": {"id": 77}},
        )" + kUser + "}";
    LogCapture capture;
    EXPECT_EQ(Json(event), Compact(expected));
    EXPECT_FALSE(capture.Contains("when unassigned")) << "rendering reads only assigned properties";

    // A cache entry renders as the process record it is.
    ProcessCacheEntry entry;
    ASSERT_EQ(ProcessEvent::FillUnassignedFrom(&entry, &event), Status::Success);
    entry.SetEventUniqueId(kId);
    DocumentContext::SetSequenceForTesting(41);
    EXPECT_EQ(Json(entry), Compact(expected));
}

TEST_F(EventDocumentTest, ImageLoadGolden) {
    ImageLoadEvent event;
    FillBase(event, DocumentKind::LibraryEvents, "Gardelin DLL load event");
    event.SetImagePath(Unicode(u"C:\\Windows\\System32\\kernel32.dll"));
    event.SetImageName(Unicode("kernel32.dll"));
    event.SetMd5("m");
    event.SetSha1("s1");
    event.SetSha256("s256");
    event.SetImpHash("ih");
    event.SetAuthenticodeSigner(u"Microsoft Windows");
    event.SetAuthenticodeStatus(u"trusted");
    event.SetAuthenticodeTrusted(true);
    event.SetAuthenticodeExists(true);
    event.SetAuthenticodeSignerDup(u"Microsoft Windows");
    event.SetAuthenticodeStatusDup(u"errorExpired");
    event.SetAuthenticodeTrustedDup(false);
    event.SetAuthenticodeExistsDup(true);
    event.SetFileVersion(u"10.0.19041.1");
    event.SetProductVersion(u"not rendered");
    event.SetOriginalFileName(u"kernel32");
    event.SetIsDriver(false);

    const std::string expected = std::string(R"({"@timestamp": "2021-02-10T22:35:20.0Z",)") +
                                 HeaderStart("gardelin.events.library") + R"(
        "dll": {"Ext": {"code_signature": [{"exists": true, "status": "trusted", "subject_name": "Microsoft Windows",
                                            "trusted": true}]},
                "code_signature": {"exists": true, "status": "errorExpired", "subject_name": "Microsoft Windows",
                                   "trusted": false},
                "hash": {"md5": "m", "sha1": "s1", "sha256": "s256"},
                "name": "kernel32.dll", "path": "C:\\Windows\\System32\\kernel32.dll",
                "pe": {"file_version": "10.0.19041.1", "imphash": "ih", "original_file_name": "kernel32"}},
        )" + EventAndHost("gardelin.events.library") +
                                 kKordex + R"(
        "message": "Gardelin DLL load event",
        "process": {)" + kBaseProcessKeys +
                                 "},\n" + kUser + "}";
    EXPECT_EQ(Json(event), Compact(expected));
}

TEST_F(EventDocumentTest, FileGolden) {
    FileEvent event;
    FillBase(event, DocumentKind::FileEvents, "Gardelin file event");
    event.SetFilePath(u"C:\\Users\\zo\u00eb\\report.docx");
    event.SetFileName(u"report.docx");
    event.SetFileExtension(u"docx");
    event.SetOldFilePath(u"C:\\Users\\zo\u00eb\\draft.docx");
    event.SetOldFileName(u"draft.docx");
    event.SetParentPid(600);
    event.SetCreateValue1(1);
    event.SetCreateValue5(5);
    event.SetZoneId(-1);
    event.SetIsCreate(true);
    event.SetMonotonicId(99);
    event.SetFileData({1, 2, 3});
    event.SetFileDataSize(3);
    event.SetFileSize(4096);

    const std::string expected = std::string(R"({"@timestamp": "2021-02-10T22:35:20.0Z",)") +
                                 HeaderStart("gardelin.events.file") +
                                 EventAndHost("gardelin.events.file", R"(
        "file": {"Ext": {"original": {"name": "draft.docx", "path": "C:\\Users\\zoë\\draft.docx"},
                         "windows": {"zone_identifier": -1}},
                 "extension": "docx", "name": "report.docx", "path": "C:\\Users\\zoë\\report.docx"},)") +
                                 kKordex + R"(
        "message": "Gardelin file event",
        "process": {)" + kBaseProcessKeys +
                                 "},\n" + kUser + "}";
    EXPECT_EQ(Json(event), Compact(expected));
}

TEST_F(EventDocumentTest, RegistryGolden) {
    RegistryEvent event;
    FillBase(event, DocumentKind::RegistryEvents, "Gardelin registry event");
    event.SetKeyPath(u"HKLM\\SOFTWARE\\Run\\updater");
    event.SetValueTypeName("multiSz");
    event.SetKeyType(7);
    event.SetBytesWrittenCount(4);
    event.SetBytesWritten(Buffer("ab\0\0", 4));
    event.SetBytesWrittenStringList({u"a", u"b"});
    event.SetRegistryDataBytes("YWI=");
    event.SetRegistryDataStrings(u"a", 0);
    event.SetRegistryDataStrings(u"b", 1);
    event.SetRegistryDataType("REG_MULTI_SZ");
    event.SetRegistryKey(u"SOFTWARE\\Run");
    event.SetRegistryHive(u"HKEY_LOCAL_MACHINE");
    event.SetRegistryValue(u"updater");

    const std::string expected = std::string(R"({"@timestamp": "2021-02-10T22:35:20.0Z",)") +
                                 Header("gardelin.events.registry") + R"(
        "message": "Gardelin registry event",
        "process": {)" + kBaseProcessKeys +
                                 R"(},
        "registry": {"data": {"bytes": "YWI=", "strings": ["a", "b"], "type": "REG_MULTI_SZ"},
                     "hive": "HKEY_LOCAL_MACHINE", "key": "SOFTWARE\\Run",
                     "path": "HKLM\\SOFTWARE\\Run\\updater", "value": "updater"},
        )" + kUser + "}";
    EXPECT_EQ(Json(event), Compact(expected));
}

TEST_F(EventDocumentTest, NetworkGolden) {
    NetworkEvent event;
    FillBase(event, DocumentKind::NetworkEvents, "Gardelin network event");
    event.SetHttpRequest("GET / HTTP/1.1");
    event.SetHttpRequestSize(14);
    event.SetConnectionValue(3);
    event.SetTotalInBytes64(100);
    event.SetTotalOutBytes64(200);
    event.SetDestinationAddress(u"93.184.216.34");
    event.SetDestinationIpAddress(u"93.184.216.34");
    event.SetSourceAddress(u"10.0.0.5");
    event.SetSourceIpAddress(u"10.0.0.5");
    event.SetSourcePort32(50000);
    event.SetDestinationPort32(80);
    event.SetNetworkDirection("outgoing");
    event.SetNetworkProtocolKordex("http");
    event.SetNetworkTransport("tcp");
    event.SetNetworkType("ipv4");
    event.SetDestinationBytes(100);
    event.SetSourceBytes(-200);

    const std::string expected = std::string(R"({"@timestamp": "2021-02-10T22:35:20.0Z",)") +
                                 HeaderStart("gardelin.events.network") + R"(
        "destination": {"address": "93.184.216.34", "bytes": 100, "ip": "93.184.216.34", "port": 80},
        )" + EventAndHost("gardelin.events.network") +
                                 R"(
        "http": {"request": {"body": {"bytes": 14, "content": "GET / HTTP/1.1"}}},
        )" + kKordex + R"(
        "message": "Gardelin network event",
        "network": {"direction": "outgoing", "protocol": "http", "transport": "tcp", "type": "ipv4"},
        "process": {)" + kBaseProcessKeys +
                                 R"(},
        "source": {"address": "10.0.0.5", "bytes": -200, "ip": "10.0.0.5", "port": 50000},
        )" + kUser + "}";
    EXPECT_EQ(Json(event), Compact(expected));
}

TEST_F(EventDocumentTest, DnsGolden) {
    DnsEvent event;
    FillBase(event, DocumentKind::NetworkEvents, "Gardelin DNS event");
    event.SetQueryName(u"example.org");
    event.SetQueryType(28);
    event.SetQueryStatus(0);
    event.SetQueryOptions(0x140);
    event.SetQueryResults({u"::ffff:93.184.216.34"});
    event.SetDestinationPort32(53);
    event.SetNetworkProtocolKordex("dns");

    const std::string expected = std::string(R"({"@timestamp": "2021-02-10T22:35:20.0Z",)") +
                                 HeaderStart("gardelin.events.network") + R"(
        "dns": {"Ext": {"options": 320, "status": 0}, "question": {"name": "example.org"}},
        )" + EventAndHost("gardelin.events.network") +
                                 kKordex + R"(
        "message": "Gardelin DNS event",
        "network": {"destination": {"port": 53}, "protocol": "dns"},
        "process": {)" + kBaseProcessKeys +
                                 "},\n" + kUser + "}";
    EXPECT_EQ(Json(event), Compact(expected));
}

TEST_F(EventDocumentTest, CommonGolden) {
    SecurityEvent event;
    FillBase(event, DocumentKind::SecurityEvents, "Gardelin security event");
    event.SetXmlMessage(u"<Event/>");
    event.SetProviderName(u"Microsoft-Windows-Security-Auditing");
    event.SetUserSID(u"S-1-5-18");
    event.SetPid64(4);
    event.SetSystemProcessPath(u"C:\\Windows\\System32\\lsass.exe");
    event.SetTargetUserName(u"bob");
    event.SetEventDataProcessName(u"lsass.exe");

    const std::string expected = std::string(R"({"@timestamp": "2021-02-10T22:35:20.0Z",)") +
                                 Header("gardelin.events.security") + R"(
        "message": "Gardelin security event",
        "process": {)" + kBaseProcessKeys +
                                 "},\n" + kUser + "}";
    EXPECT_EQ(Json(event), Compact(expected));

    // Its other own properties never reach the document: a removable-device record (the
    // same common fields) with the same base properties renders the same text.
    RemovableDeviceEvent device;
    FillBase(device, DocumentKind::SecurityEvents, "Gardelin security event");
    device.SetEventTypeFull("security_event");  // not rendered either
    device.SetDosName(u"E:");
    DocumentContext::SetSequenceForTesting(41);
    EXPECT_EQ(Json(device), Compact(expected));

    // A logon's source and terminal do: the login records hold them.
    event.SetIpAddress(u"192.0.2.7");
    event.SetWorkstationName(u"client.example.org");
    event.SetTerminalName(u"pts/3");
    DocumentContext::SetSequenceForTesting(41);
    Map document;
    ASSERT_EQ(document.FromJson(Json(event)), Status::Success);
    std::string text;
    EXPECT_EQ(Map::GetStringByPath(document, "source.ip", &text), Status::Success);
    EXPECT_EQ(text, "192.0.2.7");
    EXPECT_EQ(Map::GetStringByPath(document, "source.address", &text), Status::Success);
    EXPECT_EQ(text, "client.example.org");
    EXPECT_EQ(Map::GetStringByPath(document, "user.terminal", &text), Status::Success);
    EXPECT_EQ(text, "pts/3");
    EXPECT_EQ(Map::GetStringByPath(document, "user.name", &text), Status::Success);  // beside the base user
}

// ---- Edge cases of the renderers ---------------------------------------------------------------

// The parent's arguments are left out until they are known (an empty array would say the
// parent ran without any); known, they are an array, an empty one too.
TEST_F(EventDocumentTest, NewProcessRecordRendersSkeletonWithoutHeader) {
    ProcessEvent event;
    event.SetEventUniqueId(kId);
    EXPECT_EQ(Json(event), Compact(R"({"event": {"category": [], "id": "AbCdEfGhIjKlMnOpQrStUvWx",
                                                  "kind": "event", "type": []},
                                       "process": {"Ext": {"ancestry": []}, "args": []}})"));
    event.SetParentArgs({});
    EXPECT_EQ(Json(event), Compact(R"({"event": {"category": [], "id": "AbCdEfGhIjKlMnOpQrStUvWx",
                                                  "kind": "event", "type": []},
                                       "process": {"Ext": {"ancestry": []}, "args": [],
                                                   "parent": {"args": []}}})"));
}

TEST_F(EventDocumentTest, GroupsAppearOnlyWithTheirKeys) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<Event>()> make;
        const char* expected;  // the document besides event and process
    };
    const Case cases[] = {
        {"registry without registry facts", [] { return std::make_unique<RegistryEvent>(); },
         R"("registry": {"data": {"strings": []}})"},
        {"file without hashes",
         [] {
             auto file = std::make_unique<FileEvent>();
             file->SetFileName(u"a.txt");
             return file;
         },
         R"("file": {"name": "a.txt"})"},
        {"image with only the trusted flag",
         [] {
             auto image = std::make_unique<ImageLoadEvent>();
             image->SetAuthenticodeTrusted(false);
             return image;
         },
         R"("dll": {"Ext": {"code_signature": [{"trusted": false}]}})"},
        {"dns port inside network",
         [] {
             auto dns = std::make_unique<DnsEvent>();
             dns->SetDestinationPort32(53);
             dns->SetNetworkProtocolKordex("dns");
             return dns;
         },
         R"("network": {"destination": {"port": 53}, "protocol": "dns"})"},
        {"network with one side",
         [] {
             auto network = std::make_unique<NetworkEvent>();
             network->SetSourcePort32(1);
             return network;
         },
         R"("source": {"port": 1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Event> event = c.make();
        event->SetEventUniqueId(kId);
        const std::string json = Json(*event);
        const std::string body = Compact(c.expected);
        EXPECT_NE(json.find(body), std::string::npos) << json;
        // Nothing else but the always-written groups.
        std::string rest = json;
        rest.erase(rest.find(body), body.size());
        for (const char* group : {"\"dll\"", "\"file\"", "\"registry\"", "\"network\"", "\"destination\"",
                                  "\"source\"", "\"hash\"", "\"message\"", "\"user\"", "\"@timestamp\""}) {
            EXPECT_EQ(rest.find(group), std::string::npos) << group << " in " << json;
        }
    }
}

TEST_F(EventDocumentTest, TimesRenderAsTimestampTextsAndZeroIsEmpty) {
    FileEvent event;
    event.SetEventUniqueId(kId);
    event.SetEventCreated(kCreated);
    event.SetTimestamp(0);
    const std::string json = Json(event);
    EXPECT_EQ(json.rfind(R"({"@timestamp":"",)", 0), 0u) << json;
    EXPECT_NE(json.find(R"("created":"2021-02-10T22:35:16.123Z")"), std::string::npos) << json;
}

TEST_F(EventDocumentTest, EveryRenderDrawsANewSequenceNumber) {
    ProcessEvent event;
    event.SetEventDocType(DocumentKind::ProcessEvents);
    int64_t first = 0, second = 0, cached = 0;
    ASSERT_EQ(event.GetDocument().Find("event") != nullptr, true);
    Map eventGroup;
    ASSERT_EQ(event.GetDocument().GetMap("event", &eventGroup), Status::Success);
    ASSERT_EQ(eventGroup.GetS64("sequence", &first), Status::Success);
    // A clean record reuses its document: no new number.
    ASSERT_EQ(event.GetDocument().GetMap("event", &eventGroup), Status::Success);
    ASSERT_EQ(eventGroup.GetS64("sequence", &cached), Status::Success);
    EXPECT_EQ(cached, first);
    ASSERT_EQ(event.Render(), Status::Success);
    ASSERT_EQ(event.GetDocument().GetMap("event", &eventGroup), Status::Success);
    ASSERT_EQ(eventGroup.GetS64("sequence", &second), Status::Success);
    EXPECT_EQ(first, 42);
    EXPECT_EQ(second, 43);
    std::string kind;
    ASSERT_EQ(eventGroup.GetString("kind", &kind), Status::Success);
    EXPECT_EQ(kind, "event");
}

TEST_F(EventDocumentTest, RenderStartsFromAnEmptyDocument) {
    NetworkEvent event;
    event.SetSourcePort32(1);
    Map view;
    ASSERT_EQ(view.ShareFrom(event.GetDocument()), Status::Success);
    ASSERT_EQ(view.SetString("stale", "x"), Status::Success);
    event.ClearPid();  // any change makes the next request render again
    const Map& document = event.GetDocument();
    EXPECT_FALSE(document.HasKey("stale"));
    EXPECT_FALSE(view.HasKey("stale")) << "views of the document see the fresh rendering";
    EXPECT_TRUE(view.HasKey("source"));
}

}  // namespace
}  // namespace gardelin
