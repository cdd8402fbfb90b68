#include "driver/program/InjectionServer.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/NamedThread.h"

namespace gardelin::driver {
namespace {

constexpr uint32_t kAnswerTimeoutMs = 2000;

std::string Hex32(const char* prefix, uint32_t value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%s0x%08" PRIX32, prefix, value);
    return text;
}

// The settings line: the connection first, then every switch in declaration order.
std::string FormatSettings(const DriverSettings& settings) {
    const std::pair<const char*, const std::atomic<uint32_t>*> switches[] = {
        {"processEvents", &settings.processEvents},
        {"syncImageLoadCheck", &settings.syncImageLoadCheck},
        {"fileWriteEvents", &settings.fileWriteEvents},
        {"registryEvents", &settings.registryEvents},
        {"volumeEvents", &settings.volumeEvents},
        {"imageLoadEvents", &settings.imageLoadEvents},
        {"networkEvents", &settings.networkEvents},
        {"networkIsolation", &settings.networkIsolation},
        {"fileOpenMode", &settings.fileOpenMode},
        {"syncOfficeOpenCheck", &settings.syncOfficeOpenCheck},
        {"maxFileSize", &settings.maxFileSize},
        {"mbrWriteCheck", &settings.mbrWriteCheck},
        {"reservedA", &settings.reservedA},
        {"reservedB", &settings.reservedB},
        {"reservedC", &settings.reservedC},
        {"reservedModeA", &settings.reservedModeA},
        {"reservedModeB", &settings.reservedModeB},
        {"reservedModeC", &settings.reservedModeC},
        {"reservedFlag", &settings.reservedFlag},
    };
    std::string line = "client=" + std::to_string(settings.clientConnected.load() != 0 ? 1 : 0) +
                       " agent=" + std::to_string(settings.agentProcessId.load());
    for (const auto& [name, value] : switches) line += std::string(" ") + name + "=" + std::to_string(value->load());
    return line;
}

}  // namespace

InjectionServer::InjectionServer(kernel::Simulation& simulation, LogFunction log, const DriverSettings* settings)
    : simulation_(simulation), log_(std::move(log)), settings_(settings) {}

InjectionServer::~InjectionServer() {
    Stop();
}

int InjectionServer::Start(const std::string& path) {
    if (acceptor_.joinable() || stopping_.load()) return EALREADY;
    if (!stop_.Open()) return errno;
    if (const Platform::Errno listened = listener_.Listen(path); listened != 0) {
        stop_.Close();
        return listened.Value();
    }
    try {
        acceptor_ = Platform::StartNamedThread("InjectionAccept", [this] { AcceptLoop(); });
    } catch (const std::system_error& failure) {
        listener_.RemovePath();
        listener_.Close();
        stop_.Close();
        return failure.code().value() != 0 ? failure.code().value() : EAGAIN;
    }
    return 0;
}

void InjectionServer::BeginStop() {
    if (!stop_.IsOpen() || stopping_.exchange(true)) return;
    // The event stays readable (never read), so every wait on it ends, now and later.
    stop_.Signal();
}

void InjectionServer::Stop() {
    BeginStop();
    Platform::JoinIfStarted(acceptor_);
    ReapFinished(true);
    stop_.Close();
}

void InjectionServer::AcceptLoop() {
    while (!stopping_.load()) {
        if (listener_.WaitReadable(Platform::SeqPacketSocket::kInfinite, stop_.Fd()) != 0) break;
        Platform::SeqPacketSocket client;
        if (listener_.Accept(client) != 0) continue;
        uint32_t uid = 1;
        // Only root may play the machine to the driver.
        if (client.PeerUid(uid) != 0 || uid != 0) continue;
        ReapFinished(false);
        std::lock_guard lock(connectionsLock_);
        if (connections_.size() >= kMaxInjectionConnections) {
            const std::string busy = "error too many connections";
            (void)client.Send(busy.data(), busy.size(), kAnswerTimeoutMs, stop_.Fd());
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->socket = std::move(client);
        Connection* raw = connection.get();
        try {
            raw->thread = Platform::StartNamedThread("InjectionServe", [this, raw] { Serve(raw); });
        } catch (const std::system_error&) {
            continue;  // the connection closes with its object
        }
        connections_.push_back(std::move(connection));
    }
    listener_.RemovePath();
    listener_.Close();
}

void InjectionServer::Serve(Connection* connection) {
    std::vector<char> buffer(kMaxInjectionLine + 1);
    while (!stopping_.load()) {
        size_t length = 0;
        const Platform::Errno received = connection->socket.Receive(buffer.data(), buffer.size(), length,
                                                        Platform::SeqPacketSocket::kInfinite, stop_.Fd());
        std::string answer;
        if (received == EMSGSIZE) {
            answer = "error request too long";
        } else if (received != 0) {
            break;  // the peer left, or the server stops
        } else if (length > kMaxInjectionLine) {
            answer = "error request too long";
        } else {
            answer = Handle(std::string_view(buffer.data(), length));
        }
        if (connection->socket.Send(answer.data(), answer.size(), kAnswerTimeoutMs, stop_.Fd()) != 0) break;
    }
    connection->socket.Close();
    connection->done.store(true);
}

void InjectionServer::ReapFinished(bool all) {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(connectionsLock_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (all || (*it)->done.load()) {
                finished.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined outside the lock: a thread still serving may take a while to finish.
    for (auto& connection : finished) {
        Platform::JoinIfStarted(connection->thread);
    }
}

std::string InjectionServer::Handle(std::string_view line) {
    InjectionRequest request;
    std::string error;
    if (!ParseInjectionRequest(line, &request, &error)) return "error " + error;
    switch (request.verb) {
        case InjectionVerb::Create: {
            const uint32_t processId = request.creation.process.processId;
            const int32_t status = simulation_.InjectProcessCreate(std::move(request.creation));
            if (log_)
                log_("injected creation of process " + std::to_string(processId) + ": " +
                     Hex32("status ", static_cast<uint32_t>(status)));
            return Hex32("status=", static_cast<uint32_t>(status));
        }
        case InjectionVerb::Exit:
            return simulation_.InjectProcessExit(request.processId, request.exitCode, request.exitingThreadId)
                       ? "ok"
                       : "unknown";
        case InjectionVerb::Handle: return Hex32("granted=", simulation_.InjectHandleOpen(request.handle));
        case InjectionVerb::Settings: return settings_ != nullptr ? FormatSettings(*settings_) : "error no settings";
        case InjectionVerb::BootWrite: return BootWrite(request.processId, request.bootSeed);
    }
    return "error unknown verb";
}

std::string InjectionServer::BootWrite(uint32_t processId, uint32_t seed) {
    if (files_ == nullptr) return "error no file system";
    std::lock_guard guard(filesLock_);
    if (bootDisk_ == 0) {
        kernel::VolumeSpec disk;
        disk.deviceName = u"\\Device\\Harddisk0\\DR0";
        disk.fileSystemType = kernel::kFileSystemRaw;
        bootDisk_ = files_->Mount(disk);
    }
    kernel::Requestor requestor;
    requestor.processId = processId;
    requestor.threadId = processId + 1;
    requestor.sessionId = 1;
    kernel::CreateParameters open;
    open.desiredAccess = kernel::kFileReadData | kernel::kFileWriteData;
    open.volumeOpen = true;
    const kernel::CreateResult created = files_->InjectCreate(bootDisk_, u"", requestor, open);
    if (created.handle == 0) return Hex32("status=", static_cast<uint32_t>(created.status));
    kernel::WriteParameters write;
    write.data.resize(512);
    for (size_t i = 0; i < write.data.size(); ++i) write.data[i] = static_cast<uint8_t>(i * seed + 1);
    const int32_t status = files_->InjectWrite(created.handle, requestor, write);
    (void)files_->InjectCleanup(created.handle, requestor);
    return Hex32("status=", static_cast<uint32_t>(status));
}

}  // namespace gardelin::driver
