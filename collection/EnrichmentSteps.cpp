#include "collection/EnrichmentSteps.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "collection/EnrichmentCommon.h"
#include "collection/EventUpdater.h"
#include "collection/Events.h"
#include "collection/ProcessCache.h"
#include "datamodel/SecurityEvent.h"
#include "datamodel/Xml.h"
#include "foundation/Logging.h"
#include "foundation/Utils.h"
#include "foundation/Users.h"
#include "platform/LoginRecords.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "EnrichmentCommon";

// The event log writes a privilege list one privilege per line, each indented by three tabs.
constexpr char16_t kPrivilegeSeparator[] = u"\n\t\t\t";

// The process cache is keyed by 32-bit pids: a larger id names no cached process.
void LookUp(uint64_t pid, EnrichmentSteps::EntryHandle* entry) {
    entry->Reset();
    if (pid > std::numeric_limits<uint32_t>::max()) return;
    // A miss is no failure: the event goes on without process facts.
    (void)Cache::Lookup(static_cast<uint32_t>(pid), entry, true);
}

// The "Data" element of "EventData" whose "Name" attribute is the given one.
const XmlNode* DataNamed(const XmlNode& eventData, const std::u16string& name) {
    for (const std::unique_ptr<XmlNode>& child : eventData.children) {
        if (child->name != u"Data") continue;
        XmlAttribute attribute;
        if (child->GetAttribute(u"Name", &attribute) && attribute.value == name) return child.get();
    }
    return nullptr;
}

bool DataText(const XmlNode* eventData, const std::u16string& name, std::u16string* out) {
    if (eventData == nullptr) return false;
    const XmlNode* data = DataNamed(*eventData, name);
    if (data == nullptr) return false;
    *out = data->value;
    return true;
}

// The event log writes "-" where a datum names nothing (no process, no address, no
// workstation): such a datum is left out, never shown as a name.
bool DataNamedThing(const XmlNode* eventData, const std::u16string& name, std::u16string* out) {
    return DataText(eventData, name, out) && !out->empty() && *out != u"-";
}

// A number of the XML: the whole text, hexadecimal when it holds an "x", else decimal.
bool DataNumber(const XmlNode* eventData, const std::u16string& name, uint64_t* out) {
    std::u16string text;
    return DataText(eventData, name, &text) && Utils::ParseU64(text, out) == Status::Success;
}

// The fields the entry's XML carries. False when there is no XML, or it does not read as an
// "Event" element with a "System" child.
bool ReadXmlFields(SecurityEvent* security) {
    if (!security->IsOwnAssigned(SecurityEvent::kMarkXmlMessage)) return false;
    // Outside input: only the bounded parser, no DTD and no entities (Xml.h).
    std::unique_ptr<XmlDocument> document;
    if (Xml::Parse(security->XmlMessage(), &document) != Status::Success) return false;
    const XmlNode* root = document->root.get();
    if (root == nullptr || root->name != u"Event") return false;
    const XmlNode* systemValues = root->FindChild(u"System");
    if (systemValues == nullptr) return false;

    if (const XmlNode* timeCreated = systemValues->FindChild(u"TimeCreated")) {
        XmlAttribute systemTime;
        if (timeCreated->GetAttribute(u"SystemTime", &systemTime)) security->SetSystemTime(systemTime.value);
    }

    const XmlNode* eventData = root->FindChild(u"EventData");
    std::u16string text;
    if (DataText(eventData, u"SubjectUserSid", &text)) security->SetSubjectUserSid(text);
    if (DataText(eventData, u"SubjectUserName", &text)) security->SetSubjectUserName(text);
    if (DataText(eventData, u"SubjectDomainName", &text)) security->SetSubjectDomainName(text);
    if (DataText(eventData, u"SubjectLogonId", &text)) security->SetSubjectLogonId(text);
    if (DataNamedThing(eventData, u"TargetUserName", &text)) {
        security->SetTargetUserName(text);
        // The account logged on is the event's user: its id is its uid, as for a process.
        uint32_t uid = 0;
        if (DataText(eventData, u"TargetUserSid", &text) && Platform::LoginRecords::UidOfAccountSid(text, &uid)) {
            security->SetUserSid(Users::IdForUid(uid));
        }
    }
    if (DataNamedThing(eventData, u"TargetDomainName", &text)) security->SetTargetDomainName(text);
    if (DataText(eventData, u"TargetLogonId", &text)) security->SetTargetLogonId(text);
    uint64_t number = 0;
    if (DataNumber(eventData, u"LogonType", &number)) security->SetLogonType(number);
    if (DataNumber(eventData, u"ProcessId", &number)) security->SetEventDataProcessId64(number);
    if (DataNamedThing(eventData, u"ProcessName", &text)) security->SetEventDataProcessName(text);
    if (DataNamedThing(eventData, u"IpAddress", &text)) security->SetIpAddress(text);
    if (DataNamedThing(eventData, u"WorkstationName", &text)) security->SetWorkstationName(text);
    if (DataNamedThing(eventData, u"TerminalName", &text)) security->SetTerminalName(text);
    if (DataText(eventData, u"PrivilegeList", &text)) security->SetPrivilegeList(EnrichmentSteps::JoinPrivilegeList(text));
    return true;
}

// The acting process as the entry names it: the process that wrote the entry (its system
// process id) and, when the entry's data names one, the process the entry is about, which
// then becomes the event's own process.
void NameProcesses(SecurityEvent* security, EnrichmentSteps::EntryHandle* entry) {
    if (security->HasPid64()) {
        LookUp(security->Pid64(), entry);
        if (!entry->IsEmpty()) {
            const ProcessCacheEntry& process = *entry->Get();
            if (process.IsBaseAssigned(Event::kMarkProcessPath)) security->SetSystemProcessPath(process.ProcessPath());
            if (process.IsBaseAssigned(Event::kMarkProcessName)) security->SetSystemProcessName(process.ProcessName());
        }
    }

    if (security->HasEventDataProcessId64()) {
        const uint64_t pid = security->EventDataProcessId64();
        security->SetPid64(pid);
        LookUp(pid, entry);
        if (!entry->IsEmpty()) {
            const ProcessCacheEntry& process = *entry->Get();
            if (!security->HasEventDataProcessName() && process.IsBaseAssigned(Event::kMarkProcessName)) {
                security->SetEventDataProcessName(process.ProcessName());
            }
            if (!security->HasEventDataProcessPath() && process.IsBaseAssigned(Event::kMarkProcessPath)) {
                security->SetEventDataProcessPath(process.ProcessPath());
            }
        }
        // The datum names the executable (a path, as the entry writes it); the document's
        // process name is its file name, as in every other document.
        if (security->HasEventDataProcessName()) {
            std::u16string name;
            if (Utils::GetFileName(security->EventDataProcessName(), &name) != Status::Success || name.empty()) {
                name = security->EventDataProcessName();
            }
            security->SetProcessName(name);
        }
        if (security->HasEventDataProcessPath()) security->SetProcessPath(security->EventDataProcessPath());
    } else if (security->HasSystemProcessPath()) {
        security->SetProcessPath(security->SystemProcessPath());
    }
    entry->Reset();
}

}  // namespace

namespace EnrichmentSteps {

Status EnrichSecurityEvent(Event* event, EntryHandle* entry) {
    if (event == nullptr || entry == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    SecurityEvent* security = dynamic_cast<SecurityEvent*>(event);
    if (security == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);

    // An entry whose XML cannot be read keeps its system values: it is still looked up,
    // dropped when its process is trusted, and categorised by its event id.
    if (ReadXmlFields(security)) {
        NameProcesses(security, entry);
    } else {
        GLOG(Logging::Trace, "Security event without readable XML: its data fields are not read");
    }

    // The process the entry names: its own 64-bit id, else the base pid.
    entry->Reset();
    if (security->HasPid64()) {
        LookUp(security->Pid64(), entry);
    } else if (security->HasPid()) {
        LookUp(security->Pid(), entry);
    }
    // A logon, logoff or failed logon is about the account it names: that account is the
    // event's user, not the user of the process that wrote the entry.
    const bool namesAccount = security->HasTargetUserName();
    if (!entry->IsEmpty()) {
        ProcessCacheEntry* process = entry->Get();
        if (process->IsTrusted()) return GLOG_FAIL(Status::ProcessTrusted);
        // User and entity id only: the path and name come from the event itself.
        if (!namesAccount) {
            if (process->IsBaseAssigned(Event::kMarkUserSid)) security->SetUserSid(process->UserSid());
            if (process->IsBaseAssigned(Event::kMarkUserDomain)) security->SetUserDomain(process->UserDomain());
            if (process->IsBaseAssigned(Event::kMarkUserName)) security->SetUserName(process->UserName());
        }
        if (process->IsBaseAssigned(Event::kMarkProcessEntityId)) {
            security->SetProcessEntityId(process->ProcessEntityIdValue());
        }
    }
    if (namesAccount) {
        security->SetUserName(security->TargetUserName());
        if (security->HasTargetDomainName()) security->SetUserDomain(security->TargetDomainName());
    }

    // The entry's user is left out when it is the process's user already.
    if (security->HasUserSID() && security->HasUserSid() && security->UserSID() == security->UserSid()) {
        security->ClearUserSID();
    }
    // The document names the process by the event's own id, not by the base pid.
    if (security->HasPid64()) security->ClearPid();
    // Security entries carry no opcode of their own: the event id takes its place.
    if ((!security->HasOpcode() || security->Opcode() == 0) && security->HasEventId()) {
        security->SetOpcode(security->EventId());
    }
    EventUpdater::UpdateSecurityEvent(security);
    return Status::Success;
}

std::u16string JoinPrivilegeList(const std::u16string& text) {
    const std::u16string_view separator(kPrivilegeSeparator);
    std::u16string joined;
    joined.reserve(text.size());
    size_t from = 0;
    for (size_t at = text.find(separator); at != std::u16string::npos; at = text.find(separator, from)) {
        joined.append(text, from, at - from);
        joined.push_back(u',');
        from = at + separator.size();
    }
    joined.append(text, from, std::u16string::npos);
    return joined;
}

Status EnrichEtwEvent(Event* event, EntryHandle* entry) {
    if (event == nullptr || entry == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    return Status::Success;
}

}  // namespace EnrichmentSteps

}  // namespace gardelin
