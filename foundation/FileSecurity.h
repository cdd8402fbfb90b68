// Security descriptors of the agent's files and directories, as Linux has them: an owner
// and permission bits (log source "File"). The operations themselves are members of File
// (foundation/File.h): SecurityDescriptorFromString, BuildProtectedDirectorySecurity,
// ProtectDirectory, SetProcessTrustLabel, and the native open NtOpen with ToNtDisposition.
//
// An access list written in SDDL is read into a SecurityDescriptor:
// - the trustees that stand for the system itself (SY, BA, CO, OW, "S-1-5-18",
//   "S-1-5-32-544", service SIDs "S-1-5-80-...") are the agent's own account, which owns
//   the object: root when the agent runs as it should, the test's own user in tests;
// - everyone (WD, "S-1-1-0"), authenticated users (AU) and users (BU) are the group and
//   the others;
// - rights become read, write and execute bits: FA/GA (full), GR/FR, GW/FW, GX/FX and hex
//   masks. Read on a directory includes entering it (search), as Windows lets every user
//   traverse; files never get execute bits from an access list.
// - inherit-only entries (IO) do not apply to the object itself; a DACL is protected by
//   nature here (nothing is inherited from the parent once it is applied).
// Anything outside that (deny entries, other owners, unknown trustees with rights, malformed
// text) is refused rather than guessed, so an access list is never applied more openly
// than written.
//
// The protected-directory descriptor therefore comes to: owned by the agent's account,
// directories 0700 and files 0600; with the everyone-read option 0755 and 0644.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace gardelin {

struct SecurityDescriptor {
    uint32_t owner = 0;  // uid
    uint32_t group = 0;  // gid
    uint32_t directoryMode = 0700;
    uint32_t fileMode = 0600;
};

// The SECURITY_ATTRIBUTES record: the descriptor it holds (none: default security).
struct SecurityAttributes {
    std::optional<SecurityDescriptor> descriptor;
    bool inheritHandle = false;
};

// The protected-directory access list and its everyone-read addition.
inline constexpr char16_t kProtectedDirectorySddl[] =
    u"D:PAI(A;CI;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)(A;OICI;FA;;;SY)"
    u"(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)";
inline constexpr char16_t kEveryoneReadSddl[] = u"(A;OICI;GR;;;WD)";

// Object types of File::SetProcessTrustLabel.
inline constexpr uint32_t kSecurityObjectFile = 1;
inline constexpr uint32_t kSecurityObjectRegistryKey = 4;

namespace FileSecurity {

// Gives the object at a native path the descriptor's owner and mode (the directory mode
// for a directory, the file mode otherwise) and drops its extended access entries (POSIX
// ACLs), which a protected list replaces. A link is refused (ELOOP), never followed. 0 or
// the errno of the failure.
// The path is resolved without following any link along it (platform/PathResolution.h).
int ApplyDescriptor(const std::string& nativePath, const SecurityDescriptor& descriptor);

// The same for an object already open (an O_PATH descriptor will do).
int ApplyDescriptorToOpen(int fd, const SecurityDescriptor& descriptor);

}  // namespace FileSecurity

}  // namespace gardelin
