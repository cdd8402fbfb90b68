// The "qa" plugin: lets a test installation switch on a few test behaviours through the
// "qa" section of the policy. It takes no messages; its work is done in the configuration
// callback of the section (ApplyOptions).
//
// The options count only when the section carries the credential "cred" whose SHA-256
// digest matches the installation's: the digest held in the root-only setting file
// kCredentialDigestFileName of the state directory (Platform::StateDir()), or the built-in
// one when there is no such file. The file must be a regular file reached without a link,
// owned by the agent's user, open to nobody else, in a directory only that user may write,
// and hold the 64 lowercase hexadecimal digits of the digest (a final line end allowed). A
// file that fails any check is refused with its reason logged, and then no credential
// matches: a setting others could have written must not open the test switches. Digests are
// compared in constant time; the credential itself is never logged.
//
// The switches keep the last value applied: an option absent from a later policy leaves its
// switch as it is, and a policy without a matching credential changes nothing.
//
// Threads: the callback runs on the thread that applies the policy; the switches are single
// words read by their users on any thread.
#pragma once

#include <string>

#include "config/ConfigSection.h"
#include "host/Plugin.h"

namespace gardelin::QA {

inline constexpr char kPluginName[] = "qa";
// The credential-digest setting's file in the state directory.
inline constexpr char kCredentialDigestFileName[] = "qa-credential.sha256";
// The digest of an installation that has not set its own: SHA-256 of the credential
// "gardelin-qa-credential".
inline constexpr char kBuiltInCredentialDigest[] =
    "53096679029978eac9a70fca306ec5e810f8306d2fbdff05dd4223b66e1679cd";

// True for "true", "on", "enabled" and "yes" in any case; everything else is false.
bool ParseBool(const std::string& value);

// The digest in force: 0 with the setting file's digest, or the built-in one when there is
// no file; otherwise an errno (ELOOP a link, EPERM another owner, EACCES open to others,
// EINVAL not a regular file or not 64 lowercase hexadecimal digits, or the open's or read's)
// with the reason, naming the file, in *refusal.
int LoadCredentialDigest(std::string* digest, std::string* refusal);

// The configuration callback of the section "qa". A missing section: -37 (UnexpectedFailure)
// at trace level. Without "cred": nothing. With a digest that does not match: "Incorrect qa
// credential" (error). Otherwise, in order and each only when present:
// disable_user_trust_checks (the trust-check switch of Trust::IsTrusted), hang_shutdown (this
// plugin's hang flag), logging (when true one test line at each of the nine levels, trace
// first), force_user_action_popup (the end-user notification's switch), each but logging
// logged with its raw value. Always 0; records no action.
Status ApplyOptions(SharedHandle<ConfigSection> settings, ArtifactContents* artifacts, Map* policyResponse);

// Init: -2 (InvalidParameter) for null arguments; otherwise registers ApplyOptions for the
// section "qa" without replacing another registration. A failure runs the shutdown and is
// returned.
Status PluginInit(PluginContext* context, const char* arguments);

// With the hang flag set: logs "Hanging shutdown for testing" and never returns, so that the
// core's hard-shutdown watch ends the process. Otherwise returns at once.
void PluginShutdown();

// The hang flag (false at start).
bool IsShutdownHangRequested();
void ResetForTesting();

}  // namespace gardelin::QA

namespace gardelin {

// The plugin's entry points for the run function's plugin table.
PluginEntryPoints MakeQaPlugin(std::string name);

}  // namespace gardelin
