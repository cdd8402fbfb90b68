#include "foundation/Handles.h"

#include <cstring>
#include <exception>

#include "foundation/Logging.h"
#include "platform/ProcFs.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "Handle";
}  // namespace

namespace SystemHandles {

Status ReadSystemTable(const TableQuery& query, std::vector<uint8_t>* buffer) {
    size_t size = kQueryBufferSize;
    for (;;) {
        try {
            buffer->assign(size, 0);
        } catch (const std::exception&) {
            return GLOG_FAIL(Status::ExternalFailure);
        }
        const int32_t result = query(buffer->data(), buffer->size());
        if (result == 0) return Status::Success;
        if (result != kLengthMismatch) {
            // Any other failure: an empty table.
            std::memset(buffer->data(), 0, buffer->size());
            return Status::Success;
        }
        if (size >= kMaxTableBufferSize) {
            buffer->clear();
            return GLOG_FAIL(Status::OutOfMemory);
        }
        size *= 2;
    }
}

std::string TypeNameOfTarget(const std::string& target) {
    if (target.rfind("socket:", 0) == 0) return "Socket";
    if (target.rfind("pipe:", 0) == 0) return "Pipe";
    if (target.rfind("anon_inode:", 0) == 0) {
        if (target.find("eventfd") != std::string::npos) return "Event";
        if (target.find("timerfd") != std::string::npos) return "Timer";
        if (target.find("signalfd") != std::string::npos) return "Signal";
        if (target.find("pidfd") != std::string::npos) return "Process";
        if (target.find("inotify") != std::string::npos || target.find("fanotify") != std::string::npos) {
            return "Notification";
        }
        if (target.find("eventpoll") != std::string::npos) return "IoCompletion";
        return "AnonymousObject";
    }
    if (!target.empty() && target[0] == '/') return "File";
    return std::string();
}

int32_t QuerySystemHandles(uint8_t* buffer, size_t size) {
    std::vector<uint32_t> pids;
    if (!Platform::ListProcessIds(&pids)) return static_cast<int32_t>(0xC0000001);
    std::vector<SystemHandleEntry> entries;
    for (uint32_t pid : pids) {
        std::vector<Platform::FdEntry> fds;
        if (!Platform::ListDescriptors(pid, &fds)) continue;
        for (const auto& fd : fds) {
            SystemHandleEntry entry;
            entry.ownerPid = pid;
            entry.handle = static_cast<uint16_t>(fd.fd);
            entries.push_back(entry);
        }
    }
    const size_t needed = sizeof(uint32_t) + entries.size() * sizeof(SystemHandleEntry);
    if (needed > size) return kLengthMismatch;
    const uint32_t count = static_cast<uint32_t>(entries.size());
    std::memcpy(buffer, &count, sizeof(count));
    if (!entries.empty()) {
        std::memcpy(buffer + sizeof(count), entries.data(), entries.size() * sizeof(SystemHandleEntry));
    }
    return 0;
}

size_t ForEachSystemEntry(const std::vector<uint8_t>& buffer,
                          const std::function<void(const SystemHandleEntry&)>& visit) {
    if (buffer.size() < sizeof(uint32_t)) return 0;
    uint32_t count = 0;
    std::memcpy(&count, buffer.data(), sizeof(count));
    const size_t fits = (buffer.size() - sizeof(uint32_t)) / sizeof(SystemHandleEntry);
    const size_t total = count < fits ? count : fits;
    for (size_t index = 0; index < total; ++index) {
        SystemHandleEntry entry;
        std::memcpy(&entry, buffer.data() + sizeof(uint32_t) + index * sizeof(SystemHandleEntry),
                    sizeof(entry));
        visit(entry);
    }
    return total;
}

}  // namespace SystemHandles

}  // namespace gardelin
