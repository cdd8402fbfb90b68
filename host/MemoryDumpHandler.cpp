#include "host/MemoryDumpHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "foundation/Compression.h"
#include "foundation/File.h"
#include "foundation/InstallLayout.h"
#include "foundation/Logging.h"
#include "foundation/Minidump.h"
#include "foundation/Strings.h"
#include "host/CrashHandler.h"
#include "host/ServiceCommsClient.h"
#include "platform/Clock.h"
#include "platform/Descriptor.h"
#include "platform/DirectoryCheck.h"

namespace gardelin {
namespace Exception {
namespace {

constexpr char kLogSource[] = "Exception";

std::mutex g_dumpLock;  // held for the whole of one dump
bool g_dumped = false;  // a successful dump on request happened
uint64_t g_lastDumpTick = 0;

// Failure replies are logged where they are made.
Status Fail(std::string& reply, std::string text, Status status) {
    reply = std::move(text);
    GLOG(Logging::Error, "%s", reply.c_str());
    return status;
}

// The archive is for the agent's user alone, and never reached through a link.
Status RestrictArchive(const std::string& path) {
    Platform::Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) return GLOG_FAIL_ERRNO(Status::FileWriteFailed, errno);
    struct stat facts {};
    const bool ok = ::fstat(fd.Get(), &facts) == 0 && S_ISREG(facts.st_mode) && ::fchmod(fd.Get(), 0600) == 0;
    const int err = errno;
    fd.Reset();
    if (!ok) return GLOG_FAIL_ERRNO(Status::FileWriteFailed, err);
    return Status::Success;
}

Status Compress(const std::string& dumpPath, std::string& reply) {
    const std::string zipPath = dumpPath + ".zip";
    struct stat facts {};
    if (::lstat(zipPath.c_str(), &facts) == 0) {
        const Status removed = File::Delete(Unicode(zipPath));
        if (removed != Status::Success) {
            std::string text;
            (void)Strings::Format(&text, "Failed to remove existing memory dump archive: %s", zipPath.c_str());
            return Fail(reply, std::move(text), removed);
        }
    }
    Status status = Compression::AddFileToZip(Unicode(dumpPath), Unicode(zipPath), Unicode(kDumpFileName),
                                              Compression::kDefaultZipLevel, false);
    if (status == Status::Success) status = RestrictArchive(zipPath);
    if (status != Status::Success) return Fail(reply, "Failed to create a memory dump archive.", status);
    status = File::Delete(Unicode(dumpPath));
    if (status != Status::Success) {
        reply.clear();
        return GLOG_FAIL(status);
    }
    reply = zipPath;
    return Status::Success;
}

}  // namespace

Status MemoryDumpHandler(const std::string& payload, std::string& reply) {
    reply.clear();
    const bool compress = payload == kCompressPayload;

    std::unique_lock<std::mutex> lock(g_dumpLock, std::try_to_lock);
    if (!lock.owns_lock()) return Fail(reply, "A memory dump is already in progress.", Status::TooManyRequests);

    const uint64_t now = Platform::TickCount64();
    if (g_dumped && now - g_lastDumpTick <= kMinimumDumpIntervalMs) {
        const unsigned long long passed = (now - g_lastDumpTick) / 1000;
        std::string text;
        (void)Strings::Format(&text, "Ignoring too frequent memory dump request, please wait %llu seconds.",
                              61 - passed);
        return Fail(reply, std::move(text), Status::TooManyRequests);
    }

    Unicode path;
    (void)GetDumpPath(&path);
    const std::string dumpPath = path.GetUtf8(true);
    GLOG(Logging::Info, "Initiating memory dump.");
    // The directory is judged at every request: the dump holds all of the agent's memory.
    std::string refusal;
    const std::string directory = InstallLib::GetCacheDirectory().GetUtf8(true);
    if (const Platform::Errno refused = Platform::CheckSecureDirectory(directory, true, &refusal); refused != 0) {
        GLOG_ERRNO_STATUS(Status::FileWriteFailed, refused);
        return Fail(reply, "Dump failed.", Status::FileWriteFailed);
    }
    const Status status = Internal::WriteDumpFile(dumpPath, Internal::TemporaryDumpPath(dumpPath, false),
                                                  Processes::kDumpFull, nullptr);
    if (status != Status::Success) return Fail(reply, "Dump failed.", status);
    g_dumped = true;
    g_lastDumpTick = Platform::TickCount64();
    // The file is no longer a crash dump: its deletion at the next boot no longer applies.
    if (::unlink(BootMarkerPath(dumpPath).c_str()) != 0 && errno != ENOENT)
        GLOG_ERRNO_STATUS(Status::IoError, errno);

    if (!compress) {
        reply = dumpPath;
        return Status::Success;
    }
    return Compress(dumpPath, reply);
}

void ResetMemoryDumpStateForTesting() {
    std::lock_guard<std::mutex> guard(g_dumpLock);
    g_dumped = false;
    g_lastDumpTick = 0;
}

}  // namespace Exception

namespace MemoryDump {

Status RequestMemoryDump(bool compress) {
    Status replyStatus = Status::Success;
    std::string replyText;
    const Status status =
        ServiceCommsLib::SendRequest(ServiceCommsLib::kRequestMemoryDumpTimeoutMs, ServiceCommsLib::kRequestMemoryDump,
                                     compress ? Exception::kCompressPayload : "", replyStatus, replyText);
    if (status != Status::Success) {
        std::printf("Unable to communicate with Gardelin: %s\n", Status::ToString(status));
        std::fflush(stdout);
        return status;
    }
    if (replyStatus != Status::Success) {
        std::printf("Unable to perform memory dump: %s, %s\n", Status::ToString(replyStatus), replyText.c_str());
    } else {
        std::printf("Memory dump has been saved to: %s\n", replyText.c_str());
    }
    std::fflush(stdout);
    return Status::Success;
}

}  // namespace MemoryDump
}  // namespace gardelin
