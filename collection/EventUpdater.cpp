#include "collection/EventUpdater.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "datamodel/DocumentContext.h"
#include "datamodel/FileEvent.h"
#include "datamodel/ImageLoadEvent.h"
#include "datamodel/NetworkEvent.h"
#include "datamodel/ProcessEvent.h"
#include "datamodel/SecurityEvent.h"
#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "foundation/Unicode.h"
#include "foundation/Utils.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "EventUpdater";

// The record behind an event of the expected class, or null (-37 (UnexpectedFailure), logged)
// when the event is null or of another class: a categoriser writes only properties its record
// has.
template <typename Record>
Record* RecordOf(Event* event) {
    Record* record = dynamic_cast<Record*>(event);
    if (record == nullptr) (void)GLOG_FAIL(Status::UnexpectedFailure);
    return record;
}

// ASCII without NUL: the texts a Unicode made from UTF-16 (which ends at the first NUL)
// gives back unchanged.
bool IsAsciiWithoutNul(const std::u16string& text) {
    for (const char16_t c : text) {
        if (c == 0 || c >= 0x80) return false;
    }
    return true;
}

// Decimal text as UTF-16 (the registry's data strings are wide).
std::u16string WideDecimal(long long value) {
    char text[32];
    const int length = std::snprintf(text, sizeof(text), "%lld", value);
    std::u16string wide;
    for (int i = 0; i < length; ++i) wide.push_back(static_cast<char16_t>(text[i]));
    return wide;
}

void SetRegistryData(RegistryEvent* event) {
    if (!event->HasKeyType()) return;
    const uint64_t valueType = event->KeyType();
    // A type beyond 32 bits names no registry type: no readable data.
    if ((valueType >> 32) != 0) return;

    switch (valueType) {
        case 0: event->SetRegistryDataType("REG_NONE"); break;
        case 1:
        case 2:
        case 6: {
            event->SetRegistryDataType(valueType == 1   ? "REG_SZ"
                                       : valueType == 2 ? "REG_EXPAND_SZ"
                                                        : "REG_LINK");
            if (event->HasBytesWrittenString() && !event->BytesWrittenString().empty()) {
                event->SetRegistryDataStrings(event->BytesWrittenString(), 0);
            }
            break;
        }
        case 3: {
            event->SetRegistryDataType("REG_BINARY");
            if (event->HasBytesWritten()) {
                std::string encoded;
                if (Strings::Base64EncodeBuffer(event->BytesWritten(), &encoded) == Status::Success) {
                    event->SetRegistryDataBytes(std::move(encoded));
                }
            }
            break;
        }
        case 4:
        case 5:
            event->SetRegistryDataType(valueType == 4 ? "REG_DWORD" : "REG_DWORD_BIG_ENDIAN");
            if (event->HasBytesWritten32()) {
                // The 32 bits read as a signed value: all bits set is -1.
                event->SetRegistryDataStrings(WideDecimal(static_cast<int32_t>(event->BytesWritten32())), 0);
            }
            break;
        case 7:
            event->SetRegistryDataType("REG_MULTI_SZ");
            if (event->HasBytesWrittenStringList()) {
                const WideStringList& strings = event->BytesWrittenStringList();
                for (size_t i = 0; i < strings.size(); ++i) event->SetRegistryDataStrings(strings[i], i);
            }
            break;
        case 8: event->SetRegistryDataType("REG_RESOURCE_LIST"); break;
        case 9: event->SetRegistryDataType("REG_FULL_RESOURCE_DESCRIPTOR"); break;
        case 10: event->SetRegistryDataType("REG_RESOURCE_REQUIREMENTS_LIST"); break;
        case 11:
            event->SetRegistryDataType("REG_QWORD");
            if (event->HasBytesWritten64()) {
                event->SetRegistryDataStrings(WideDecimal(static_cast<int64_t>(event->BytesWritten64())), 0);
            }
            break;
        default: break;
    }
}

struct HivePrefix {
    const char16_t* prefix;
    const char16_t* hive;
};

constexpr HivePrefix kHivePrefixes[] = {
    {u"\\REGISTRY\\MACHINE\\", u"HKLM"},
    {u"\\REGISTRY\\USER\\", u"HKEY_USERS"},
    {u"\\REGISTRY\\A\\", u"APPLICATION_HIVE"},
};

void SetRegistryLocation(RegistryEvent* event) {
    if (!event->HasKeyPath()) return;
    const std::u16string path = event->KeyPath();
    std::u16string rest;
    bool matched = false;
    for (const HivePrefix& entry : kHivePrefixes) {
        const std::u16string prefix(entry.prefix);
        if (!StringStartsWithNoCase(path, prefix)) continue;
        const std::u16string hive(entry.hive);
        rest = path.substr(prefix.size());
        event->SetRegistryHive(hive);
        event->SetKeyPath(hive + u"\\" + rest);
        matched = true;
        break;
    }
    if (!matched) {
        GLOG(Logging::Debug, "Unknown Registry path: [%s]", Unicode(path).GetUtf8(true).c_str());
        rest = path;
    }
    const size_t separator = rest.rfind(u'\\');
    if (separator == std::u16string::npos) return;
    event->SetRegistryKey(rest.substr(0, separator));
    event->SetRegistryValue(rest.substr(separator + 1));
}

}  // namespace

namespace EventUpdater {

void UpdateDnsEvent(Event* event) {
    DnsEvent* dns = RecordOf<DnsEvent>(event);
    if (dns == nullptr) return;
    dns->SetEventCategory({"network"});
    dns->SetEventTypeKordex({"protocol", "info"});
    dns->SetEventDocType(DocumentKind::NetworkEvents);
    dns->SetNetworkProtocolKordex("dns");
    // A message the trace source formatted stays.
    if (!dns->HasEventMessage()) dns->SetEventMessage("Gardelin DNS event");
    if (!dns->HasOpcode()) return;

    const uint32_t opcode = dns->Opcode();
    if (opcode == 1016) {
        dns->SetEventOutcome("failure");
        dns->SetEventAction("lookup_result");
    } else if (opcode == 3008) {
        // An assigned result list counts even when it is empty.
        if (dns->HasQueryResults()) {
            dns->SetEventOutcome("success");
            dns->SetEventAction("lookup_result");
        } else {
            dns->SetEventAction("lookup_requested");
        }
    } else {
        GLOG(Logging::Error, "Invalid Dns Event opcode: [%d]", static_cast<int>(opcode));
        (void)GLOG_FAIL(Status::UnexpectedFailure);
    }
}

void UpdateFileEvent(Event* event) {
    FileEvent* file = RecordOf<FileEvent>(event);
    if (file == nullptr) return;
    file->SetEventCategory({"file"});
    file->SetEventDocType(DocumentKind::FileEvents);
    file->SetEventMessage("Gardelin file event");

    if (!file->HasFileExtension() && file->HasFilePath()) {
        const std::u16string& path = file->FilePath();
        if (IsAsciiWithoutNul(path)) {
            // Such a path comes back from a round trip through a Unicode as it went in: its
            // extension is taken from the text itself.
            std::u16string extension;
            if (Utils::GetFileExtension(path, &extension) == Status::Success) {
                file->SetFileExtension(std::move(extension));
            }
        } else {
            Unicode extension;
            if (Utils::GetFileExtension(Unicode(path), &extension) == Status::Success) {
                file->SetFileExtension(extension.GetWide(true));
            }
        }
    }
    if (!file->HasOpcode()) return;

    const uint32_t opcode = file->Opcode();
    switch (opcode) {
        case 0:
            file->SetEventTypeKordex({"creation"});
            file->SetEventAction("creation");
            break;
        case 1:
            file->SetEventTypeKordex({"change"});
            file->SetEventAction("modification");
            break;
        case 2:
            file->SetEventTypeKordex({"deletion"});
            file->SetEventAction("deletion");
            break;
        case 3:
            file->SetEventTypeKordex({"change"});
            file->SetEventAction("rename");
            break;
        case 4:
            file->SetEventTypeKordex({"change"});
            file->SetEventAction("overwrite");
            break;
        default:
            GLOG(Logging::Trace, "Unsupported File Event type: [%d]", static_cast<int>(opcode));
            (void)GLOG_FAIL(Status::UnexpectedFailure);
            break;
    }
}

void UpdateImageLoadEvent(Event* event) {
    ImageLoadEvent* image = RecordOf<ImageLoadEvent>(event);
    if (image == nullptr) return;
    image->SetEventDocType(DocumentKind::LibraryEvents);
    if (!image->HasOpcode()) return;

    image->SetEventTypeKordex({"start"});
    image->SetEventAction("load");
    if (image->Opcode() == 1) {
        image->SetEventCategory({"driver"});
        image->SetEventMessage("Gardelin driver load event");
    } else {
        image->SetEventCategory({"library"});
        image->SetEventMessage("Gardelin DLL load event");
    }
    if (image->HasAuthenticodeSigner()) image->SetAuthenticodeSignerDup(image->AuthenticodeSigner());
    if (image->HasAuthenticodeStatus()) image->SetAuthenticodeStatusDup(image->AuthenticodeStatus());
    if (image->HasAuthenticodeTrusted()) image->SetAuthenticodeTrustedDup(image->AuthenticodeTrusted());
    if (image->HasAuthenticodeExists()) image->SetAuthenticodeExistsDup(image->AuthenticodeExists());
}

void UpdateNetworkEvent(Event* event) {
    NetworkEvent* network = RecordOf<NetworkEvent>(event);
    if (network == nullptr) return;
    network->SetEventCategory({"network"});
    network->SetEventDocType(DocumentKind::NetworkEvents);
    if (!network->HasOpcode()) return;
    network->SetEventMessage("Gardelin network event");

    // The IPv6 codes 55 to 59 mirror the IPv4 codes 12, 13, 15, 16 and 17.
    const uint32_t opcode = network->Opcode();
    uint32_t ipv4Code = 0;
    const char* networkType = nullptr;
    switch (opcode) {
        case 12:
        case 13:
        case 15:
        case 16:
        case 17:
            ipv4Code = opcode;
            networkType = "ipv4";
            break;
        case 55:
        case 56:
        case 57:
        case 58:
        case 59: {
            static constexpr uint32_t kIpv4Of[] = {12, 13, 15, 16, 17};
            ipv4Code = kIpv4Of[opcode - 55];
            networkType = "ipv6";
            break;
        }
        default:
            GLOG(Logging::Error, "Invalid Network Event opcode: [%d]", static_cast<int>(opcode));
            (void)GLOG_FAIL(Status::UnexpectedFailure);
            return;
    }
    network->SetNetworkType(networkType);
    switch (ipv4Code) {
        case 12:
        case 16:
            network->SetEventOutcome("unknown");
            network->SetEventTypeKordex({"start"});
            network->SetEventAction("connection_attempted");
            break;
        case 13:
            network->SetEventTypeKordex({"end"});
            network->SetEventAction("disconnect_received");
            break;
        case 15:
            network->SetEventOutcome("success");
            network->SetEventTypeKordex({"start"});
            network->SetEventAction("connection_accepted");
            break;
        case 17:
            network->SetEventTypeKordex({"protocol"});
            network->SetEventAction("http_request");
            network->SetNetworkProtocolKordex("http");
            break;
        default: break;
    }

    const uint32_t transport = network->TransportCode();
    if (transport == 1) {
        network->SetNetworkTransport("tcp");
    } else if (transport == 2) {
        network->SetNetworkTransport("udp");
    }
}

void UpdateProcessEvent(Event* event) {
    ProcessEvent* process = RecordOf<ProcessEvent>(event);
    if (process == nullptr) return;
    process->SetEventCategory({"process"});
    process->SetEventDocType(DocumentKind::ProcessEvents);
    process->SetEventMessage("Gardelin process event");
    process->SetArgsCount(process->HasArgs() ? static_cast<uint32_t>(process->Args().size()) : 0);
    // A parent the agent does not know has no arguments to count: 0 would say it ran without.
    if (process->HasParentArgs()) process->SetParentArgsCount(static_cast<uint32_t>(process->ParentArgs().size()));
    if (!process->HasOpcode()) return;

    const uint32_t opcode = process->Opcode();
    switch (opcode) {
        case 1:
            // A start the agent refused is still a start, and says it was refused.
            if (process->HasStartRefused() && process->StartRefused()) {
                process->SetEventTypeKordex({"start", "denied"});
                process->SetEventOutcome("failure");
            } else {
                process->SetEventTypeKordex({"start"});
            }
            process->SetEventAction("start");
            break;
        case 2:
            process->SetEventTypeKordex({"end"});
            process->SetEventAction("end");
            break;
        case 3: process->SetEventTypeKordex({"info"}); break;
        case 5:
            process->SetEventTypeKordex({"start"});
            process->SetEventAction("exec");
            break;
        case 6:
            process->SetEventTypeKordex({"change"});
            process->SetEventAction("uid_change");
            break;
        case 7:
            process->SetEventTypeKordex({"change"});
            process->SetEventAction("gid_change");
            break;
        case 8:
            process->SetEventTypeKordex({"change"});
            process->SetEventAction("session_id_change");
            break;
        case 9:
            process->SetEventTypeKordex({"start"});
            process->SetEventAction("fork");
            break;
        default:
            GLOG(Logging::Error, "Invalid Process Event opcode: [%d]", static_cast<int>(opcode));
            (void)GLOG_FAIL(Status::UnexpectedFailure);
            return;
    }
    if (process->HasAuthenticodeSigner()) process->SetAuthenticodeSignerCopy(process->AuthenticodeSigner());
    if (process->HasAuthenticodeStatus()) process->SetAuthenticodeStatusCopy(process->AuthenticodeStatus());
    if (process->HasAuthenticodeTrusted())
        process->SetAuthenticodeTrustedCopy(process->AuthenticodeTrusted());
    if (process->HasAuthenticodeExists()) process->SetAuthenticodeExistsCopy(process->AuthenticodeExists());
}

void UpdateRegistryEvent(Event* event) {
    RegistryEvent* registry = RecordOf<RegistryEvent>(event);
    if (registry == nullptr) return;
    registry->SetEventCategory({"registry"});
    registry->SetEventDocType(DocumentKind::RegistryEvents);
    registry->SetEventMessage("Gardelin registry event");
    SetRegistryData(registry);
    SetRegistryLocation(registry);
    if (!registry->HasOpcode()) return;

    const uint32_t opcode = registry->Opcode();
    switch (opcode) {
        case 0:
            registry->SetEventTypeKordex({"creation"});
            registry->SetEventAction("creation");
            break;
        case 1:
            registry->SetEventTypeKordex({"change"});
            registry->SetEventAction("modification");
            break;
        case 2:
            registry->SetEventTypeKordex({"deletion"});
            registry->SetEventAction("deletion");
            break;
        default:
            GLOG(Logging::Error, "Invalid Registry Event opcode: [%d]", static_cast<int>(opcode));
            (void)GLOG_FAIL(Status::UnexpectedFailure);
            break;
    }
}

void UpdateSecurityEvent(Event* event) {
    SecurityEvent* security = RecordOf<SecurityEvent>(event);
    if (security == nullptr) return;
    security->SetEventDocType(DocumentKind::SecurityEvents);
    // The message the event log formatted is replaced.
    security->SetEventMessage("Gardelin security event");

    uint32_t code = 0;
    if (security->HasOpcode()) {
        code = security->Opcode();
    } else if (security->HasEventId()) {
        code = security->EventId();
    }
    switch (code) {
        case 4624:
        case 4648:
        case 4672:
            security->SetEventCategory({"authentication", "session"});
            security->SetEventTypeKordex({"start"});
            security->SetEventOutcome("success");
            security->SetEventAction("log_on");
            break;
        case 4625:
            security->SetEventCategory({"authentication", "session"});
            security->SetEventTypeKordex({"start"});
            security->SetEventOutcome("failure");
            security->SetEventAction("log_on");
            break;
        case 4634:
            security->SetEventCategory({"authentication", "session"});
            security->SetEventTypeKordex({"end"});
            security->SetEventOutcome("success");
            security->SetEventAction("log_off");
            break;
        case 4800:
            security->SetEventCategory({"session"});
            security->SetEventTypeKordex({"change"});
            security->SetEventAction("workstation_locked");
            break;
        case 4801:
            security->SetEventCategory({"session"});
            security->SetEventTypeKordex({"change"});
            security->SetEventAction("workstation_unlocked");
            break;
        default:
            GLOG(Logging::Trace, "Unsupported Security Event type: [%d]", static_cast<int>(code));
            (void)GLOG_FAIL(Status::NotSupported);
            break;
    }
}

}  // namespace EventUpdater

}  // namespace gardelin
