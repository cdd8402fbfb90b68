#include "agentcomms/AgentPolicyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "datamodel/Map.h"
#include "datamodel/YamlLib.h"
#include "foundation/Buffer.h"
#include "foundation/Logging.h"
#include "foundation/PolicyFile.h"
#include "platform/Descriptor.h"

namespace gardelin::AgentPolicyFile {
namespace {

constexpr char kLogSource[] = "AgentComms";

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes the whole text; the count written (short on failure).
ssize_t WriteAll(int fd, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        written += static_cast<size_t>(count);
    }
    return static_cast<ssize_t>(written);
}

}  // namespace

Status Check(const std::string& text) {
    if (text.empty() || text.size() > PolicyFile::kMaxSize) return GLOG_FAIL(Status::InvalidConfiguration);
    Map policy;
    if (YamlLib::LoadBuffer(Buffer(std::string_view(text)), policy) != Status::Success || policy.IsEmpty())
        return GLOG_FAIL(Status::InvalidConfiguration);
    return Status::Success;
}

Status Save(const std::string& path, const std::string& text) {
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) != 0 || !S_ISREG(existing.st_mode)) {
        const Status status = Status::InvalidFile;
        GLOG(Logging::Error, "Failed to open %s for write only access [%s]", path.c_str(),
             Status::ToString(status));
        return GLOG_FAIL(status);
    }
    std::string temporary = DirectoryOf(path) + "/." + BaseNameOf(path) + ".XXXXXX";
    std::vector<char> pattern(temporary.begin(), temporary.end());
    pattern.push_back('\0');
    Platform::Descriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd.Valid()) {
        const Status status = Status::ExternalFailure;
        GLOG(Logging::Error, "Failed to open %s for write only access [%s]", path.c_str(),
             Status::ToString(status));
        return GLOG_FAIL_ERRNO(status, errno);
    }
    temporary.assign(pattern.data());
    // mkostemp makes the file 0600 and the agent's own: the policy read accepts nothing else.
    const ssize_t written = WriteAll(fd.Get(), text);
    Status status = Status::Success;
    if (written != static_cast<ssize_t>(text.size())) {
        GLOG(Logging::Error, "Failed to write the entire config file [%zu vs %zd]", text.size(), written);
        status = GLOG_FAIL(Status::FileWriteFailed);
    } else if (::fsync(fd.Get()) != 0) {
        status = GLOG_FAIL_ERRNO(Status::FileWriteFailed, errno);
    }
    if (const Platform::Errno closeError = fd.Close(); closeError != 0 && status == Status::Success)
        status = GLOG_FAIL_ERRNO(Status::FileWriteFailed, closeError);
    if (status != Status::Success) {
        (void)::unlink(temporary.c_str());
        return status;
    }
    // The configuration in force stays beside the new one: a second name for the same file,
    // made before the rename replaces the first.
    const std::string previous = path + kPreviousSuffix;
    if (::unlink(previous.c_str()) != 0 && errno != ENOENT)
        (void)GLOG_FAIL_ERRNO(Status::ExternalFailure, errno);
    if (::link(path.c_str(), previous.c_str()) != 0) {
        GLOG(Logging::Warning, "Unable to keep the previous configuration as %s", previous.c_str());
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        (void)::unlink(temporary.c_str());
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, error);
    }
    Platform::Descriptor directory(::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.Valid()) (void)::fsync(directory.Get());
    return Status::Success;
}

}  // namespace gardelin::AgentPolicyFile
