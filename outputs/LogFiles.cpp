#include "outputs/LogFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/Crypto.h"
#include "foundation/File.h"
#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "foundation/Utils.h"
#include "platform/Descriptor.h"
#include "platform/Paths.h"

namespace gardelin::LogFiles {

namespace {

constexpr char kLogSource[] = "LogFiles";

// Names tried for one file before giving up on the aside directory.
constexpr int kMaxAsideNames = 1000;

constexpr char kAgentMachineIdName[] = "agent-machine-id";
constexpr size_t kAgentMachineIdBytes = 16;
constexpr uint32_t kAgentMachineIdReadLimit = 4096;

bool IsLowerHex(const std::string& text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string ParentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string AsideDirectory(const std::string& directory) {
    std::string aside = directory;
    if (!aside.empty() && aside.back() == '/') aside.pop_back();
    return aside + "/" + kAsideDirectoryName;
}

Status MoveAside(const std::string& directory, const std::string& path, std::string* movedTo) {
    const std::string aside = AsideDirectory(directory);
    if (!Platform::MakeDirectories(aside, 0700)) return GLOG_FAIL(Status::ExternalFailure);
    const std::string name = NameOf(path);
    std::string target = aside + "/" + name;
    for (int suffix = 0; Utils::PathExists(Unicode(target)); ++suffix) {
        if (suffix == kMaxAsideNames) return GLOG_FAIL(Status::AlreadyExists);
        target = aside + "/" + name + "_" + std::to_string(suffix);
    }
    const Status status = File::Rename(Unicode(path), Unicode(target), false);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (movedTo != nullptr) *movedTo = target;
    return Status::Success;
}

bool IsTransient(Status status) {
    return status == Status::ExternalFailure || status == Status::IoError || status == Status::OutOfMemory ||
           status == Status::SharingViolation || status == Status::EncryptFailed;
}

Status SyncDirectory(const std::string& directory) {
    Platform::Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) return GLOG_FAIL_ERRNO(Status::ExternalFailure, errno);
    const int result = ::fsync(fd.Get());
    const int err = errno;
    fd.Reset();
    if (result != 0) return GLOG_FAIL_ERRNO(Status::ExternalFailure, err);
    return Status::Success;
}

Status WriteAtomically(const std::string& path, const Buffer& content) {
    const std::string temporary = path + ".tmp";
    const Unicode temporaryPath(temporary);
    // A temporary file left by a crash is ours and incomplete.
    if (Utils::PathExists(temporaryPath)) (void)File::Delete(temporaryPath);  // if it stays, CreateNew fails

    File file;
    Status status = file.CreateNew(temporaryPath, FileAccess::Write, 0600, FileShare::Read);
    if (status != Status::Success) return GLOG_FAIL(status);
    const int32_t written = file.WriteBuffer(content, true);
    if (written < 0 || static_cast<size_t>(written) != content.Size()) {
        status = GLOG_FAIL(Status::IoError);
    } else if (::fsync(file.GetHandle()) != 0) {
        status = GLOG_FAIL_ERRNO(Status::IoError, errno);
    }
    file.Close();
    if (status == Status::Success) status = File::Rename(temporaryPath, Unicode(path), true);
    if (status != Status::Success) {
        (void)File::Delete(temporaryPath);  // the first failure is reported
        return GLOG_FAIL(status);
    }
    status = SyncDirectory(ParentOf(path));
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status AgentMachineId(bool create, std::string* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const std::string directory = Platform::StateDir();
    const Unicode path(directory + "/" + kAgentMachineIdName);
    if (Utils::PathExists(path)) {
        Buffer content;
        const Status status = File::ReadFile(path, &content, false, kAgentMachineIdReadLimit);
        if (status != Status::Success) return GLOG_FAIL(status);
        std::string text(content.View());
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (text.size() != 2 * kAgentMachineIdBytes || !IsLowerHex(text)) return GLOG_FAIL(Status::InvalidValue);
        *out = std::move(text);
        return Status::Success;
    }
    if (!create) return Status::NotFound;
    uint8_t bytes[kAgentMachineIdBytes];
    std::string text;
    Status status = Crypto::RandomBytes(bytes, sizeof bytes);
    if (status == Status::Success) status = Strings::ToHex(bytes, sizeof bytes, &text);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (!Platform::MakeDirectories(directory, 0700)) return GLOG_FAIL(Status::ExternalFailure);
    const std::string line = text + "\n";
    Buffer content;
    status = content.Assign(line.data(), line.size());
    if (status == Status::Success) status = WriteAtomically(path.GetUtf8(true), content);
    if (status != Status::Success) return GLOG_FAIL(status);
    GLOG(Logging::Notice, "The machine has no identifier of its own; the agent made one in %s",
         path.GetUtf8(true).c_str());
    *out = std::move(text);
    return Status::Success;
}

}  // namespace gardelin::LogFiles
