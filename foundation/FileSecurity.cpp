#include "foundation/FileSecurity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "foundation/File.h"
#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "platform/FileOpen.h"
#include "platform/LastError.h"
#include "platform/PathResolution.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "File";

constexpr uint32_t kRead = 4;
constexpr uint32_t kWrite = 2;
constexpr uint32_t kExecute = 1;

// ---- Access lists -----------------------------------------------------------------------

enum class Trustee { Unknown, Owner, World };

Trustee ClassifyTrustee(std::string_view sid) {
    if (sid == "SY" || sid == "BA" || sid == "CO" || sid == "OW" || sid == "S-1-5-18" ||
        sid == "S-1-5-32-544" || sid == "S-1-3-0" || sid == "S-1-3-4" || sid.rfind("S-1-5-80-", 0) == 0) {
        return Trustee::Owner;
    }
    if (sid == "WD" || sid == "S-1-1-0" || sid == "AU" || sid == "S-1-5-11" || sid == "BU" ||
        sid == "S-1-5-32-545") {
        return Trustee::World;
    }
    return Trustee::Unknown;
}

bool IsHex(std::string_view text) {
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
    for (size_t i = 2; i < text.size(); ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return text.size() <= 10;
}

uint32_t BitsOfMask(uint32_t mask) {
    uint32_t bits = 0;
    if ((mask & 0x10000000u) != 0 || (mask & 0x1F01FFu) == 0x1F01FFu) return kRead | kWrite | kExecute;
    if ((mask & (0x80000000u | 0x1u)) != 0) bits |= kRead;
    if ((mask & (0x40000000u | 0x2u | 0x4u)) != 0) bits |= kWrite;
    if ((mask & (0x20000000u | 0x20u)) != 0) bits |= kExecute;
    return bits;
}

// Read, write and execute bits of an ACE's rights; false for a token it does not know.
bool ParseRights(std::string_view rights, uint32_t* bits) {
    *bits = 0;
    if (IsHex(rights)) {
        *bits = BitsOfMask(static_cast<uint32_t>(std::stoul(std::string(rights.substr(2)), nullptr, 16)));
        return true;
    }
    if (rights.size() % 2 != 0) return false;
    for (size_t i = 0; i < rights.size(); i += 2) {
        const std::string_view token = rights.substr(i, 2);
        if (token == "FA" || token == "GA") {
            *bits |= kRead | kWrite | kExecute;
        } else if (token == "GR" || token == "FR") {
            *bits |= kRead;
        } else if (token == "GW" || token == "FW") {
            *bits |= kWrite;
        } else if (token == "GX" || token == "FX") {
            *bits |= kExecute;
        } else if (token == "RC" || token == "SD" || token == "WD" || token == "WO" || token == "RP" ||
                   token == "WP" || token == "CC" || token == "DC" || token == "LC" || token == "SW" ||
                   token == "LO" || token == "DT" || token == "CR") {
            // Rights over the descriptor and object that permission bits do not express.
        } else {
            return false;
        }
    }
    return true;
}

bool ParseAceFlags(std::string_view flags, bool* inheritOnly) {
    *inheritOnly = false;
    if (flags.size() % 2 != 0) return false;
    for (size_t i = 0; i < flags.size(); i += 2) {
        const std::string_view token = flags.substr(i, 2);
        if (token == "IO") {
            *inheritOnly = true;
        } else if (token != "CI" && token != "OI" && token != "NP" && token != "ID" && token != "SA" &&
                   token != "FA") {
            return false;
        }
    }
    return true;
}

struct ModeBits {
    uint32_t owner = 0;
    uint32_t world = 0;
};

// One "(type;flags;rights;object;inherited object;sid)" entry of a DACL.
bool ApplyAce(std::string_view ace, ModeBits* bits) {
    std::string_view fields[6];
    size_t count = 0;
    size_t start = 0;
    for (size_t i = 0; i <= ace.size(); ++i) {
        if (i == ace.size() || ace[i] == ';') {
            if (count == 6) return false;
            fields[count++] = ace.substr(start, i - start);
            start = i + 1;
        }
    }
    if (count != 6 || fields[0] != "A" || !fields[3].empty() || !fields[4].empty()) return false;
    bool inheritOnly = false;
    uint32_t rights = 0;
    if (!ParseAceFlags(fields[1], &inheritOnly) || !ParseRights(fields[2], &rights)) return false;
    const Trustee trustee = ClassifyTrustee(fields[5]);
    if (trustee == Trustee::Unknown) return rights == 0;  // a grant of nothing changes nothing
    if (inheritOnly) return true;
    (trustee == Trustee::Owner ? bits->owner : bits->world) |= rights;
    return true;
}

bool StartsPart(std::string_view text, size_t i) {
    return i + 1 < text.size() && text[i + 1] == ':' &&
           (text[i] == 'O' || text[i] == 'G' || text[i] == 'D' || text[i] == 'S');
}

bool ParseSddl(std::string_view text, SecurityDescriptor* out) {
    ModeBits bits;
    bool haveDacl = false;
    size_t i = 0;
    while (i < text.size()) {
        if (!StartsPart(text, i)) return false;
        const char part = text[i];
        i += 2;
        if (part == 'O' || part == 'G') {
            size_t end = i;
            while (end < text.size() && !StartsPart(text, end)) ++end;
            const Trustee trustee = ClassifyTrustee(text.substr(i, end - i));
            // Only the agent's own account can own what it protects.
            if (trustee == Trustee::Unknown || (part == 'O' && trustee != Trustee::Owner)) return false;
            i = end;
            continue;
        }
        // "D:" or "S:": control flags (protected, auto-inherit), then the entries.
        while (i < text.size() && text[i] != '(' && !StartsPart(text, i)) {
            if (text[i] != 'P' && text[i] != 'A' && text[i] != 'I' && text[i] != 'R') return false;
            ++i;
        }
        while (i < text.size() && text[i] == '(') {
            const size_t close = text.find(')', i);
            if (close == std::string_view::npos) return false;
            // Audit entries (the SACL) change nobody's access.
            if (part == 'D' && !ApplyAce(text.substr(i + 1, close - i - 1), &bits)) return false;
            i = close + 1;
        }
        if (part == 'D') haveDacl = true;
    }
    if (!haveDacl) return false;  // a missing DACL would mean "everyone, everything"

    auto directoryBits = [](uint32_t b) { return (b & kRead) != 0 ? (b | kExecute) : b; };
    auto fileBits = [](uint32_t b) { return b & (kRead | kWrite); };
    out->owner = static_cast<uint32_t>(::geteuid());
    out->group = static_cast<uint32_t>(::getegid());
    out->directoryMode =
        (directoryBits(bits.owner) << 6) | (directoryBits(bits.world) << 3) | directoryBits(bits.world);
    out->fileMode = (fileBits(bits.owner) << 6) | (fileBits(bits.world) << 3) | fileBits(bits.world);
    return true;
}

// ---- Native open --------------------------------------------------------------------------

bool WantsRead(uint32_t access) {
    return (access & (FileRights::GenericRead | FileRights::GenericAll | 0x1u)) != 0;
}

bool WantsWrite(uint32_t access) {
    return (access & (FileRights::GenericWrite | FileRights::GenericAll | 0x2u | 0x4u)) != 0;
}

}  // namespace

Status File::ToNtDisposition(uint32_t disposition, uint32_t* ntDisposition) {
    if (ntDisposition == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    switch (disposition) {
        case FileDisposition::CreateNew: *ntDisposition = NtDisposition::Create; return Status::Success;
        case FileDisposition::CreateAlways: *ntDisposition = NtDisposition::Supersede; return Status::Success;
        case FileDisposition::OpenExisting: *ntDisposition = NtDisposition::Open; return Status::Success;
        case FileDisposition::OpenAlways: *ntDisposition = NtDisposition::OpenIf; return Status::Success;
        case FileDisposition::TruncateExisting:
            *ntDisposition = NtDisposition::Overwrite;
            return Status::Success;
        default: break;
    }
    return GLOG_FAIL(Status::InvalidParameter);
}

Status File::NtOpen(const Unicode& path, uint32_t access, uint32_t shareMode, uint32_t ntDisposition,
                    uint32_t createOptions, FileHandle* out) {
    // Share modes have no Linux counterpart (see File.h); the create options the native
    // open always adds are what it does anyway: refuse directories, never wait for a lease
    // holder, never recall anything.
    (void)shareMode;
    (void)createOptions;
    if (out == nullptr || path.IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);
    std::string native;
    Status status = ToNativePath(path, &native);
    if (status != Status::Success) return GLOG_FAIL(status);

    const bool read = WantsRead(access);
    const bool write = WantsWrite(access);
    int flags = write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
    switch (ntDisposition) {
        case NtDisposition::Supersede:
        case NtDisposition::OverwriteIf: flags |= O_CREAT | O_TRUNC; break;
        case NtDisposition::Open: break;
        case NtDisposition::Create: flags |= O_CREAT | O_EXCL; break;
        case NtDisposition::OpenIf: flags |= O_CREAT; break;
        case NtDisposition::Overwrite: flags |= O_TRUNC; break;
        default: return GLOG_FAIL(Status::InvalidParameter);
    }
    if ((flags & O_TRUNC) != 0 && !write) {
        // Overwriting needs write access, and O_TRUNC on a read-only open would truncate.
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, EACCES);
    }

    const bool keepAccessTime = access == FileRights::FileGenericRead;
    Platform::Descriptor fd =
        Platform::OpenFile(native, flags, 0666, Platform::OpenWait::Never, keepAccessTime);
    if (!fd.Valid()) {
        const int err = errno;
        status = err == ETXTBSY ? Status::SharingViolation : Status::ExternalFailure;
        return GLOG_FAIL_ERRNO(status, err);
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || S_ISDIR(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, err);
    }
    *out = fd.Release();
    return Status::Success;
}

Status File::SecurityDescriptorFromString(const char16_t* sddl, SecurityAttributes* attributes) {
    if (sddl == nullptr || attributes == nullptr) return GLOG_FAIL(Status::InvalidInput);
    std::string text;
    SecurityDescriptor descriptor;
    if (Strings::WideToUtf8(std::u16string(sddl), &text) != Status::Success ||
        !ParseSddl(text, &descriptor)) {
        const uint32_t error = Platform::kErrorInvalidParameter;
        Platform::SetLastError(error);
        GLOG(Logging::Error, "ConvertStringSecurityDescriptorToSecurityDescriptor() failed: %d",
             static_cast<int>(error));
        return GLOG_FAIL(Status::ExternalFailure);
    }
    attributes->descriptor = descriptor;
    return Status::Success;
}

Status File::BuildProtectedDirectorySecurity(SecurityAttributes* attributes, bool everyoneRead) {
    if (attributes == nullptr || attributes->descriptor.has_value()) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    std::u16string sddl = kProtectedDirectorySddl;
    if (everyoneRead) sddl += kEveryoneReadSddl;
    const Status status = SecurityDescriptorFromString(sddl.c_str(), attributes);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status File::ProtectDirectory(const Unicode& path, bool everyoneRead) {
    if (path.IsEmpty()) return GLOG_FAIL(Status::InvalidInput);
    SecurityAttributes attributes;
    Status status = BuildProtectedDirectorySecurity(&attributes, everyoneRead);
    if (status != Status::Success) return GLOG_FAIL(status);
    std::string native;
    status = ToNativePath(path, &native);
    if (status != Status::Success) return GLOG_FAIL(status);
    const int err = FileSecurity::ApplyDescriptor(native, *attributes.descriptor);
    if (err != 0) {
        const Platform::ErrorCode error = Platform::SetLastErrorFromErrno(err);
        GLOG(Logging::Error, "SetSecurityInfo() failed: %d", static_cast<int>(error.Value()));
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, err);
    }
    return Status::Success;
}

int FileSecurity::ApplyDescriptor(const std::string& nativePath, const SecurityDescriptor& descriptor) {
    // The object is pinned by a descriptor reached without following any link along the
    // path, so the owner and mode land on what was checked and never on what a link leads to.
    const int fd = Platform::OpenNoLinks(AT_FDCWD, nativePath, O_PATH | O_NOFOLLOW, 0);
    if (fd < 0) return errno;
    const int err = ApplyDescriptorToOpen(fd, descriptor);
    Platform::CloseFile(fd);
    return err;
}

int FileSecurity::ApplyDescriptorToOpen(int fd, const SecurityDescriptor& descriptor) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (::fchownat(fd, "", descriptor.owner, descriptor.group, AT_EMPTY_PATH) != 0) return errno;
    // A descriptor opened for its path only is reached through its /proc name, which names
    // the object itself.
    char procPath[64];
    std::snprintf(procPath, sizeof(procPath), "/proc/self/fd/%d", fd);
    const mode_t mode = S_ISDIR(st.st_mode) ? descriptor.directoryMode : descriptor.fileMode;
    if (::chmod(procPath, mode) != 0) return errno;
    for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
        if (::removexattr(procPath, name) != 0 && errno != ENODATA && errno != ENOTSUP &&
            errno != EOPNOTSUPP) {
            return errno;
        }
    }
    return 0;
}

Status File::SetProcessTrustLabel(const char16_t* objectName, uint32_t objectType, uint32_t accessMask,
                                  bool set) {
    (void)objectType;
    (void)accessMask;
    (void)set;
    if (objectName == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    // Trust labels limit what processes below the agent's protection level may do; Linux
    // has neither the labels nor protected processes (root may do anything), so there is
    // nothing to set or remove.
    return GLOG_FAIL(Status::NotSupported);
}

}  // namespace gardelin
