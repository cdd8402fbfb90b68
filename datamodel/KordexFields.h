// Field writers of the common event schema: small routines that put one field, or one group
// of fields, into a document the same way for every producer (event records, alerts, the
// metadata and metrics documents, the policy response, the agent's own log records).
//
// Every writer takes the document first, reaches nested groups with Map::GetOrAddMap (an
// existing group is extended; a key holding another class makes the writer fail with
// -9 (InvalidType)), and returns a Status. A writer that fails logs the standard failure line
// at trace level under its own source name (`Event`, `Agent`, `Host`, ...) and returns the
// status without undoing what it already wrote. Fixed texts are stored as references to static
// data.
//
// Times: every time in a document is a UTC text "YYYY-MM-DDTHH:MM:SS.fffZ" whose fraction
// is the nanoseconds with trailing zeros removed, at least one digit kept.
//
// Threads: the writers keep no state besides the architecture text (computed once). They
// read DocumentContext under its locks; the document must be owned by the calling thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "datamodel/Map.h"
#include "foundation/AgentVersion.h"
#include "foundation/Hash.h"
#include "foundation/Status.h"
#include "foundation/Time.h"

namespace gardelin {

// The signature facts of a file that the code-signature writer reads (the file analysis
// fills them when it checks a file's signature).
struct FileSignatureDetails {
    // The result of the check: "trusted" for a trusted signature, else an error name.
    std::u16string status;
    // The signer's subject name.
    std::u16string subjectName;
    // The file carries a signature.
    bool exists = false;
    // The signature check has run; until then `trusted` is false and no subject is written.
    bool checked = false;
};

namespace Kordex {

// The version of the schema the documents follow.
inline constexpr char kSchemaVersion[] = "1.5.0";

// "version: <version>, compiled: <Www Mmm d hh:mm:ss yyyy>, branch: <branch>, commit:
// <40 hex digits>", fixed when the program is built.
const std::string& BuildDescription();

// kordex.version = "1.5.0". Source `Kordex`.
Status WriteVersion(Map& document);

// The texts of the array at the key are added to the set; an absent key (or another class)
// leaves the set unchanged and creates nothing. Never fails.
void GetStringSet(const Map& document, std::string_view key, std::set<std::string>* set);
// Appends the text unless the set holds it, and adds it to the set. Reports nothing.
void AppendUnique(Map& document, std::string_view key, std::string text, std::set<std::string>* set);
void AppendUniqueCopy(Map& document, std::string_view key, const std::string& text,
                      std::set<std::string>* set);

}  // namespace Kordex

namespace KordexUtilities {

// The timestamp text of seconds and nanoseconds since 1970. A time the calendar cannot
// hold gives an empty text (-5 (ExternalFailure) logged under `Utilities`).
std::string FormatTimestamp(const TimeSpec& time);
// The same text written into a caller's buffer (no allocation); its length, 0 for the
// empty text.
constexpr size_t kTimestampRoom = 64;
size_t FormatTimestampTo(const TimeSpec& time, char (&buffer)[kTimestampRoom]);
// The FILETIME through the raw conversion: a FILETIME before 1970 wraps around to a time
// the calendar rejects, so the text is empty.
std::string FormatFileTime(uint64_t fileTime);
size_t FormatFileTimeTo(uint64_t fileTime, char (&buffer)[kTimestampRoom]);
// The FILETIME through the checked conversion: a zero FILETIME gives 1970-01-01T00:00:00.0Z.
std::string FormatFileTimeChecked(uint64_t fileTime);
// The entity id of a process: base64 of "<agent id>-<pid>-<start seconds>.<start ns>".
std::string MakeEntityId(uint64_t processId, const TimeSpec& startTime);

}  // namespace KordexUtilities

// Source `Timestamp`.
namespace KordexTimestamp {
// "@timestamp" = the timestamp text.
Status Write(Map& document, const TimeSpec& time);
// "@timestamp" = now.
Status WriteNow(Map& document);
// The top-level key = FormatFileTimeChecked of the FILETIME.
Status WriteFileTime(Map& document, uint64_t fileTime, std::string_view key);
}  // namespace KordexTimestamp

// Source `Event`.
namespace KordexEvent {
Status WriteCreated(Map& document, const TimeSpec& time);
Status WriteAction(Map& document, std::string_view action);
// Appends to event.category without a duplicate check.
Status AddCategory(Map& document, std::string_view category);
Status WriteId(Map& document, std::string_view id);
// event.id = a fresh 24-character unique id.
Status WriteNewId(Map& document);
}  // namespace KordexEvent

// Source `Agent`.
namespace KordexAgent {
Status WriteId(Map& document);
Status WriteType(Map& document);
Status WriteVersion(Map& document);
}  // namespace KordexAgent

// Source `Host`.
namespace KordexHost {
// "x86_64" on a 64-bit operating system, else "x86"; computed once.
const char* Architecture();
Status WriteArchitecture(Map& document);
Status WriteId(Map& document);
Status WriteOsFull(Map& document);
Status WriteOsName(Map& document);
Status WriteOsVariant(Map& document);
Status WriteOsVersion(Map& document);
}  // namespace KordexHost

// Source `Process`.
namespace KordexProcess {
// process.pid = DocumentContext::GetProcessId, sign-extended.
Status WritePid(Map& document);
// process.thread.id = the calling thread's id, zero-extended.
Status WriteThreadId(Map& document);
}  // namespace KordexProcess

// Source `Log`.
namespace KordexLog {
Status WriteLevel(Map& document, std::string_view level);
// log.origin.file.name (UTF-8 text, checked) and log.origin.file.line.
Status WriteOrigin(Map& document, const char* fileName, uint32_t line);
}  // namespace KordexLog

// Source `Gardelin`.
namespace KordexGardelin {
// Gardelin.policy.applied {id, name, status, version, gardelin_policy_version}.
Status WriteAppliedPolicy(Map& document);
// Gardelin.policy.applied.artifacts {global, user}: each set that has a version or an
// identifier, as {version, identifiers: [{name, sha256}...]}. Nothing when neither has.
Status WritePolicyArtifacts(Map& document);
}  // namespace KordexGardelin

// Source `File`.
namespace KordexFile {
// hash {sha256, sha1, md5}; empty texts are written too.
Status WriteHash(Map& document, const FileHashes& hashes);
// code_signature[0] = {subject_name, trusted, status, exists}: the first element of an
// existing array is emptied and refilled (other elements stay); otherwise a one-element
// array is made.
Status WriteCodeSignature(Map& document, const FileSignatureDetails& signature);
}  // namespace KordexFile

}  // namespace gardelin
