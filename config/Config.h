// Config: typed access to the keys of a policy document, the strict mode that decides what a
// missing key costs, and the URL helpers of the artifact manifest settings.
//
// Keys are dotted paths into the policy document ("inputs[0].policy.windows.malware.mode");
// a component may end in "[n]" to select element n of a list. An invalid path reads as a
// missing key.
//
// Every accessor returns 0 and writes its output when the key is found; otherwise the output
// is left untouched (a default stored there beforehand survives) and -33 "Invalid
// configuration" comes back. With `logMissing` set, a missing key is logged at notice level
// and costs strict mode its say (Config::ApplyStrictMode), which may record a warning on the
// action load_config of the policy response. Keys read without the flag (the elements of a
// list read until the first missing one) never reach strict mode.
//
// A key present with a value of another type than the accessor reads (a word where a boolean
// belongs, a map where a text belongs) is no missing key: it is logged as an error naming
// its dotted path, the expected type and the value, and kept in the thread's key ledger (when
// one is open), whose owner fails the action of the section that read it. The ledger also
// keeps every key read, so the keys nobody reads (a misspelt section name) can be named.
//
// Threads: no state of their own; the caller owns the document and the policy response.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "datamodel/Map.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin {
namespace Config {

// Prefix of every key of the Windows policy.
inline constexpr char kWindowsPrefix[] = "inputs[0].policy.windows.";
// Prefixes of the settings of the global (kind 1) and user (kind 2) artifact manifests.
inline constexpr char kGlobalArtifactPrefix[] = "inputs[0].policy.windows.advanced.artifacts.global.";
inline constexpr char kUserArtifactPrefix[] = "inputs[0].policy.windows.advanced.artifacts.user.";
// The policy key that selects the strict mode.
inline constexpr char kStrictModeKey[] = "inputs[0].policy.strict";

// The key read unchanged.
Status GetU32(const Map& document, Map& policyResponse, const std::string& key, uint32_t* out,
              bool logMissing);
Status GetString(const Map& document, Map& policyResponse, const std::string& key, std::string* out,
                 bool logMissing);
Status GetUnicode(const Map& document, Map& policyResponse, const std::string& key, Unicode* out,
                  bool logMissing);
Status GetBool(const Map& document, Map& policyResponse, const std::string& key, bool* out, bool logMissing);
// The sub-document under the key (a view of the document's own map).
Status GetMap(const Map& document, Map& policyResponse, const std::string& key, Map* out, bool logMissing);

// "inputs[0].policy.windows." + key.
Status GetWindowsU32(const Map& document, Map& policyResponse, const std::string& key, uint32_t* out,
                     bool logMissing);
Status GetWindowsBool(const Map& document, Map& policyResponse, const std::string& key, bool* out,
                      bool logMissing);
Status GetWindowsString(const Map& document, Map& policyResponse, const std::string& key, std::string* out,
                        bool logMissing);
Status GetWindowsUnicode(const Map& document, Map& policyResponse, const std::string& key, Unicode* out,
                         bool logMissing);

// The artifact prefix of the kind (1 global, 2 user) + key; a missing key is always logged;
// another kind is -37 "Unexpected failure".
Status GetArtifactU32(const Map& document, Map& policyResponse, const std::string& key, uint32_t* out,
                      int32_t kind);
Status GetArtifactString(const Map& document, Map& policyResponse, const std::string& key, std::string* out,
                         int32_t kind);
Status GetArtifactUnicode(const Map& document, Map& policyResponse, const std::string& key, Unicode* out,
                          int32_t kind);

// What a missing key costs under "inputs[0].policy.strict": "advanced" records load_config
// as warning ("Strict mode failure, missing <key>") for every key, "normal" for every key
// outside the advanced and diagnostic settings, "false"/"off" never (case ignored).
void ApplyStrictMode(const Map& document, const std::string& missingKey, Map& policyResponse);

// The keys the accessors read on one thread, and the values they found of another type.
struct KeyLedger {
    std::set<std::string> read;
    // One text per value of the wrong type: "Invalid value for <path>: expected <type>,
    // found <value>".
    std::vector<std::string> invalid;
};

// Opens a ledger for the reads of this thread while it lives (the previous one, if any, is
// set aside and comes back at its end).
class KeyLedgerScope {
public:
    explicit KeyLedgerScope(KeyLedger* ledger);
    ~KeyLedgerScope();
    KeyLedgerScope(const KeyLedgerScope&) = delete;
    KeyLedgerScope& operator=(const KeyLedgerScope&) = delete;

private:
    KeyLedger* previous_;
};

// Records a key read outside the accessors (a reader that walks the document itself).
void NoteKeyRead(const std::string& key);

// The dotted paths of the document's values that no read key covers (a key covers itself and
// everything below it), in document order. The settings of other platforms
// ("inputs[0].policy.mac", "inputs[0].policy.linux") and the diagnostic settings are not
// this agent's to judge and are left out.
std::vector<std::string> UnreadKeys(const Map& document, const std::set<std::string>& read);

// protocol "://" host (unless the host has its own http(s) scheme), then "/" path; trailing
// "/" removed. An empty host is -2 (InvalidParameter).
Status BuildBaseUrl(Unicode* out, const std::string& protocol, const std::string& host,
                    const std::string& path);

// Cuts every trailing "/".
Status RemoveTrailingSlashes(Unicode& text);

}  // namespace Config
}  // namespace gardelin
