#include "agentcomms/AgentComms.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agentcomms/AgentCommsInternal.h"
#include "agentcomms/AgentConnectionInfo.h"
#include "agentcomms/SocketPeer.h"
#include "agentcomms/AgentPolicyFile.h"
#include "agentcomms/AgentStreamContext.h"
#include "agentcomms/CheckinStateReport.h"
#include "config/Policy.h"
#include "corvane-agent-client.grpc.pb.h"
#include "datamodel/DocumentContext.h"
#include "foundation/ConditionVariable.h"
#include "foundation/Logging.h"
#include "foundation/Mutex.h"
#include "foundation/ProcessStop.h"
#include "foundation/SharedHandle.h"
#include "foundation/Thread.h"
#include "platform/StateSetting.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "AgentComms";

constexpr int32_t kActionsKey = 0;
constexpr int32_t kCheckinKey = 1;
constexpr uint32_t kSaveAttempts = 10;
constexpr int32_t kNoProcess = -1;

// One connection: the stub both stream threads call, and the flag that tells them the
// connection is over.
struct Connection {
    std::atomic<bool> done{false};
    std::unique_ptr<proto::CorvaneAgent::Stub> stub;
};

// The process-wide plugin object.
struct AgentCommsState {
    PluginContext* context = nullptr;
    std::atomic<bool> stopping{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> connectedForTesting{false};
    std::atomic<uint16_t> port{0};
    // The port setting could not be read: it is read again before the next connection
    // attempt, which waits for it.
    std::atomic<bool> portUnread{false};
    std::atomic<int32_t> agentProcessId{kNoProcess};
    Thread manager{"grpcConnectionManagerThread"};
    // Every wait of the manager and stream threads; shutdown sets it.
    Signal wake;

    RecursiveMutex streamLock;
    std::map<int32_t, SharedHandle<AgentStreamContext>> streams;

    ReadWriteMutex connectionLock;
    proto::ConnInfo connectionInfo;

    ReadWriteMutex pathLock;
    Unicode configPath;

    std::mutex timingLock;
    AgentComms::Timing timing;
};

AgentCommsState& State() {
    static AgentCommsState* state = new AgentCommsState();
    return *state;
}

// The agent-process callbacks, by name.
struct CallbackRegistry {
    ReadWriteMutex lock;
    std::map<std::string, AgentComms::AgentProcessCallback> callbacks;
};

CallbackRegistry& Registry() {
    static CallbackRegistry* registry = new CallbackRegistry();
    return *registry;
}

bool Stopping() {
    return State().stopping.load(std::memory_order_acquire) || ProcessStop::IsStopping();
}

void WaitOnWake(uint32_t milliseconds) {
    (void)State().wake.Wait(milliseconds);
}

// gRPC's own log lines never reach the agent's log.
void SilentGrpcLog(gpr_log_func_args*) {}

[[noreturn]] void AbortOnThreadFailure(const char* what) {
    GLOG(Logging::Error, "%s", what);
    GLOG(Logging::Error, "Abort");
    std::abort();
}

// Whether the state setting's answer is a refusal of what it found (a link, not a regular
// file, another owner, open to others): the setting is not to be trusted, so the default
// applies. Any other failure is one to read it, which may pass.
bool IsRefusal(int error) {
    return error == ELOOP || error == EINVAL || error == EPERM || error == EACCES;
}

// The port the setting names: the default when there is none, or when it is refused or
// malformed. False (logged, *port unchanged) when it could not be read: only a missing
// setting means the default port, never one that happened to fail.
bool ReadPortSetting(uint16_t* port) {
    std::string content;
    std::string refusal;
    const Platform::Errno error = Platform::ReadStateSetting(AgentComms::kPortFileName, "management-agent port", 16,
                                                 &content, &refusal);
    *port = AgentComms::kDefaultPort;
    if (error == ENOENT) return true;
    if (error != 0) {
        GLOG(Logging::Error, "%s", refusal.c_str());
        return IsRefusal(error.Value());
    }
    if (!content.empty() && content.back() == '\n') content.pop_back();
    if (!content.empty() && content.back() == '\r') content.pop_back();
    uint32_t number = 0;
    bool valid = !content.empty() && content.size() <= 5;
    for (const char c : content) {
        if (c < '0' || c > '9') {
            valid = false;
            break;
        }
        number = number * 10 + static_cast<uint32_t>(c - '0');
    }
    if (!valid || number == 0 || number > 65535) {
        GLOG(Logging::Error, "Refusing management-agent port %s: it is not a port number 1..65535",
             AgentComms::kPortFileName);
        return true;
    }
    *port = static_cast<uint16_t>(number);
    return true;
}

// Reads the setting into the state; false while it cannot be read.
bool LoadPortSetting() {
    AgentCommsState& state = State();
    uint16_t port = AgentComms::kDefaultPort;
    const bool read = ReadPortSetting(&port);
    state.port.store(port, std::memory_order_release);
    state.portUnread.store(!read, std::memory_order_release);
    return read;
}

// ---- Stream contexts ------------------------------------------------------------------

void RegisterStream(int32_t key, const SharedHandle<AgentStreamContext>& context) {
    AgentCommsState& state = State();
    MutexGuard guard(state.streamLock);
    auto older = state.streams.find(key);
    if (older != state.streams.end()) {
        older->second->Cancel();
        state.streams.erase(older);
    }
    if (Stopping()) {
        context->Cancel();
        return;
    }
    state.streams[key] = context;
}

void UnregisterStream(int32_t key, const AgentStreamContext* context) {
    AgentCommsState& state = State();
    MutexGuard guard(state.streamLock);
    auto found = state.streams.find(key);
    if (found == state.streams.end() || found->second.Get() != context) return;
    found->second->Cancel();
    state.streams.erase(found);
}

void CancelAllStreams() {
    AgentCommsState& state = State();
    MutexGuard guard(state.streamLock);
    for (auto& [key, context] : state.streams) context->Cancel();
}

// ---- Check-in stream --------------------------------------------------------------------

uint32_t StateReportMain(void* argument) {
    auto* context = static_cast<CheckinStreamContext*>(argument);
    while (!Stopping() && !context->IsCancelled()) {
        if (AgentContext::ReportState(*context, "") == Status::WriteFailed) {
            GLOG(Logging::Info, "Agent state stream is closed. Stopping state reporting.");
            break;
        }
        (void)context->CancelSignal().Wait(AgentComms::CurrentTiming().reportIntervalMs);
    }
    context->Cancel();
    return 0;
}

// Saves the policy (up to kSaveAttempts tries) and applies it. A policy that does not parse
// is neither written nor applied.
void HandleNewPolicy(const proto::StateExpected& expected, const std::string& path) {
    if (AgentPolicyFile::Check(expected.config()) != Status::Success) {
        GLOG(Logging::Error,
             "Policy from Agent (index %llu) is not a valid policy, not saving or applying it",
             static_cast<unsigned long long>(expected.config_state_idx()));
        return;
    }
    Status saved = Status::FileWriteFailed;
    for (uint32_t attempt = 0; attempt < kSaveAttempts; ++attempt) {
        saved = AgentPolicyFile::Save(path, expected.config());
        if (Stopping()) {
            saved = GLOG_FAIL(Status::Canceled);
            break;
        }
        if (saved == Status::Success) break;
        if (attempt + 1 < kSaveAttempts) WaitOnWake(AgentComms::CurrentTiming().stepMs);
    }
    if (saved != Status::Success) {
        GLOG(Logging::Error, "Failed to save new policy from Agent, not attempting to apply it");
        return;
    }
    const uint64_t index = expected.config_state_idx();
    if (Config::ApplyConfigurationFile(Unicode(path), false, &index) != Status::Success)
        GLOG(Config::LastApplyAwaitedArtifacts() ? Logging::Notice : Logging::Error,
             "Failed to apply new policy from Agent.");
}

uint32_t CheckinMain(void* argument) {
    auto* connection = static_cast<Connection*>(argument);
    AgentCommsState& state = State();
    std::string path;
    {
        SharedLockGuard guard(state.pathLock);
        path = state.configPath.GetUtf8(true);
    }
    while (!Stopping() && !connection->done.load(std::memory_order_acquire)) {
        Thread reporter("stateReportThread");
        std::string token;
        {
            SharedLockGuard guard(state.connectionLock);
            token = state.connectionInfo.token();
        }
        SharedHandle<CheckinStreamContext> context(new (std::nothrow) CheckinStreamContext(token));
        if (!context) AbortOnThreadFailure("Unable to make the Checkin stream context.");
        GLOG(Logging::Debug, "Invoking Checkin API.");
        context->stream = connection->stub->Checkin(&context->Client());
        if (!context->stream) {
            WaitOnWake(AgentComms::CurrentTiming().stepMs);
            continue;
        }
        RegisterStream(kCheckinKey, context);
        if (reporter.Start(StateReportMain, context.Get()) != Status::Success)
            AbortOnThreadFailure("Unable to start state report worker.");

        while (!Stopping() && !connection->done.load(std::memory_order_acquire) && !context->IsCancelled()) {
            proto::StateExpected expected;
            if (!context->stream->Read(&expected)) {
                GLOG(Logging::Info, "Agent state stream is closed. Stopping state reading.");
                break;
            }
            // The configuration holds credentials: its size is logged, never its text.
            GLOG(Logging::Debug, "Expected state: index: %llu, config: %zu bytes",
                 static_cast<unsigned long long>(expected.config_state_idx()), expected.config().size());
            if (expected.state() == proto::StateExpected::STOPPING) {
                GLOG(Logging::Info, "Received a shutdown request from Agent.");
                Policy::SetStatus(PolicyStatus::Stopping);
                if (AgentContext::ReportState(*context, "Received shutdown") == Status::WriteFailed)
                    GLOG(Logging::Warning, "Agent state stream is closed. Unable to report shutdown.");
                (void)context->CancelSignal().Wait(AgentComms::CurrentTiming().stepMs);
                break;
            }
            uint64_t index = 0;
            Policy::GetPolicyState(nullptr, nullptr, nullptr, &index);
            if (index == expected.config_state_idx()) continue;
            HandleNewPolicy(expected, path);
            const std::string id = DocumentContext::GetAppliedPolicy().id;
            if (AgentContext::ReportState(*context, "Protecting with policy {" + id + "}") ==
                Status::WriteFailed) {
                GLOG(Logging::Warning, "Agent state stream is closed. Unable to report applied policy %s.",
                     id.c_str());
                break;
            }
        }
        context->Cancel();
        (void)reporter.Join();
        GLOG(Logging::Debug, "State report worker finished.");
        UnregisterStream(kCheckinKey, context.Get());
        (void)context->stream->Finish();
        WaitOnWake(AgentComms::CurrentTiming().stepMs);
        if (!Stopping() && !connection->done.load(std::memory_order_acquire))
            GLOG(Logging::Info, "Attempting to reestablish Agent check-in stream.");
    }
    return 0;
}

// ---- Actions stream ---------------------------------------------------------------------

uint32_t ActionsMain(void* argument) {
    auto* connection = static_cast<Connection*>(argument);
    AgentCommsState& state = State();
    std::string token;
    {
        SharedLockGuard guard(state.connectionLock);
        token = state.connectionInfo.token();
    }
    while (!Stopping() && !connection->done.load(std::memory_order_acquire)) {
        SharedHandle<ActionsStreamContext> context(new (std::nothrow) ActionsStreamContext());
        if (!context) AbortOnThreadFailure("Unable to make the Actions stream context.");
        GLOG(Logging::Debug, "Invoking Actions API.");
        context->stream = connection->stub->Actions(&context->Client());
        if (!context->stream) {
            WaitOnWake(AgentComms::CurrentTiming().stepMs);
            continue;
        }
        RegisterStream(kActionsKey, context);
        proto::ActionResponse initial;
        initial.set_token(token);
        initial.set_id("init");
        initial.set_status(proto::ActionResponse::SUCCESS);
        if (!context->stream->Write(initial)) {
            GLOG(Logging::Warning, "Failed to write initial ActionResponse.");
        } else {
            while (!connection->done.load(std::memory_order_acquire) && !context->IsCancelled()) {
                proto::ActionRequest request;
                if (!context->stream->Read(&request)) {
                    // A stop cancels the stream under its read: that end is the stop's own.
                    const bool stopped = Stopping() || connection->done.load(std::memory_order_acquire) ||
                                         context->IsCancelled();
                    GLOG(stopped ? Logging::Info : Logging::Warning, "Failed to read ActionRequest.");
                    break;
                }
                GLOG(Logging::Debug, "Action Request: action.id: %s, name: %s", request.id().c_str(),
                     request.name().c_str());
                // The agent carries out no action: saying it succeeded would report work never
                // done.
                GLOG(Logging::Info, "Action %s is not supported, answering FAILED", request.name().c_str());
                proto::ActionResponse response;
                response.set_token(token);
                response.set_id(request.id());
                response.set_status(proto::ActionResponse::FAILED);
                if (!context->stream->Write(response)) {
                    GLOG(Logging::Warning, "Failed to write ActionResponse.");
                    break;
                }
            }
        }
        context->Cancel();
        UnregisterStream(kActionsKey, context.Get());
        (void)context->stream->Finish();
        WaitOnWake(AgentComms::CurrentTiming().stepMs);
        if (!Stopping() && !connection->done.load(std::memory_order_acquire))
            GLOG(Logging::Info, "Attempting to reestablish Agent actions stream.");
    }
    return 0;
}

// ---- Connection manager -----------------------------------------------------------------

// The wait before the next attempt after `failures` failed ones in a row.
void BackOff(uint32_t failures) {
    const AgentComms::Timing timing = AgentComms::CurrentTiming();
    uint32_t steps = 1;
    for (uint32_t i = 1; i < failures && steps < AgentComms::kMaxRetrySteps; ++i) steps *= 2;
    if (steps > AgentComms::kMaxRetrySteps) steps = AgentComms::kMaxRetrySteps;
    WaitOnWake(timing.retryMs * steps);
}

// A channel to the management agent from the connection information; null (logged) when the
// information lacks what a TLS channel needs.
std::shared_ptr<grpc::Channel> MakeChannel(const proto::ConnInfo& info) {
    GLOG(Logging::Debug, "Connection Info:");
    GLOG(Logging::Debug, "    Addr: %s", info.addr().c_str());
    GLOG(Logging::Debug, "    ServerName: %s", info.server_name().c_str());
    grpc::ChannelArguments arguments;
    if (!info.server_name().empty()) arguments.SetSslTargetNameOverride(info.server_name());
    if (info.addr().empty()) {
        GLOG(Logging::Error, "Agent did not specify a connection address.  Retrying.");
        return nullptr;
    }
    if (info.ca_cert().empty() || info.peer_cert().empty() || info.peer_key().empty()) {
        GLOG(Logging::Error, "Agent did not provide the certificates of the connection.  Retrying.");
        return nullptr;
    }
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = info.ca_cert();
    options.pem_private_key = info.peer_key();
    options.pem_cert_chain = info.peer_cert();
    std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::SslCredentials(options);
    if (!credentials) return nullptr;
    return grpc::CreateCustomChannel(info.addr(), credentials, arguments);
}

// Waits for the channel to be READY; false when it is not after the passes, or at shutdown.
bool WaitUntilReady(grpc::Channel& channel) {
    const AgentComms::Timing timing = AgentComms::CurrentTiming();
    GLOG(Logging::Info, "Connecting to Agent.");
    for (uint32_t pass = 0; pass < timing.readyPasses; ++pass) {
        const grpc_connectivity_state observed = channel.GetState(true);
        if (observed == GRPC_CHANNEL_READY) return true;
        if (Stopping()) return false;
        GLOG(Logging::Debug, "Waiting for GRPC connection to be READY.");
        // Ends early when the channel's state changes.
        (void)channel.WaitForStateChange(
            observed, std::chrono::system_clock::now() + std::chrono::milliseconds(timing.stepMs));
    }
    if (channel.GetState(true) == GRPC_CHANNEL_READY) return true;
    GLOG(Logging::Error, "Unable to make GRPC connection in deadline(%llus). Fetching connection info again",
         static_cast<unsigned long long>(timing.readyPasses) * timing.stepMs / 1000);
    return false;
}

uint32_t ConnectionManagerMain(void*) {
    AgentCommsState& state = State();
    uint32_t failures = 0;
    while (!Stopping()) {
        Connection connection;
        Thread checkin("checkinAPIThread");
        Thread actions("actionsAPIThread");

        proto::ConnInfo info;
        AgentConnectionInfo::FetchOptions options;
        options.stepMs = AgentComms::CurrentTiming().stepMs;
        options.wake = &state.wake;
        options.stopping = [] { return State().stopping.load(std::memory_order_acquire); };
        if (state.portUnread.load(std::memory_order_acquire) && !LoadPortSetting()) {
            BackOff(++failures);
            continue;
        }
        if (AgentConnectionInfo::Fetch(state.port.load(), &info, options) != Status::Success) {
            BackOff(++failures);
            continue;
        }
        std::shared_ptr<grpc::Channel> channel = MakeChannel(info);
        if (!channel) {
            info.Clear();
            BackOff(++failures);
            continue;
        }
        connection.stub = proto::CorvaneAgent::NewStub(channel);
        if (!WaitUntilReady(*channel)) {
            info.Clear();
            if (!Stopping()) BackOff(++failures);
            continue;
        }
        // The channel is a connection of its own: its server end must be root's as well, or
        // a process that took the named port first would be handed the agent's streams.
        if (SocketPeer::CheckChannelServer(info.addr()) != Status::Success) {
            GLOG(Logging::Error, "Agent connection at %s is not held by a root/admin process, disconnecting",
                 info.addr().c_str());
            info.Clear();
            BackOff(++failures);
            continue;
        }
        failures = 0;
        GLOG(Logging::Info, "Agent connection established.");
        state.connected.store(true, std::memory_order_release);
        {
            ExclusiveLockGuard guard(state.connectionLock);
            state.connectionInfo.Swap(&info);
        }
        if (checkin.Start(CheckinMain, &connection) != Status::Success)
            AbortOnThreadFailure("Unable to start Checkin API thread.");
        if (actions.Start(ActionsMain, &connection) != Status::Success)
            AbortOnThreadFailure("Unable to start Action API thread.");

        while (channel->GetState(true) == GRPC_CHANNEL_READY) {
            if (Stopping()) {
                GLOG(Logging::Debug, "Shutdown triggered.");
                break;
            }
            GLOG(Logging::Debug, "Channel connectivity state: %d",
                 static_cast<int>(channel->GetState(false)));
            WaitOnWake(AgentComms::CurrentTiming().stepMs);
        }
        AgentComms::Internal::SetAgentProcessId(kNoProcess);
        state.connected.store(false, std::memory_order_release);
        AgentComms::NotifyAgentProcessCallbacks();
        connection.done.store(true, std::memory_order_release);
        // A stream of a lost channel can still be waiting for a message that never comes.
        CancelAllStreams();
        GLOG(Logging::Debug, "Connection context done.");
        (void)checkin.Join();
        GLOG(Logging::Debug, "CheckIn thread worker finished.");
        (void)actions.Join();
        GLOG(Logging::Debug, "Actions thread worker finished.");
        {
            ExclusiveLockGuard guard(state.connectionLock);
            state.connectionInfo.Clear();
        }
        connection.stub.reset();
        channel.reset();
    }
    return 0;
}

}  // namespace

void AgentComms::Internal::SetAgentProcessId(int32_t processId) {
    State().agentProcessId.store(processId, std::memory_order_release);
}

bool AgentComms::IsConnected() {
    return State().connected.load(std::memory_order_acquire) ||
           State().connectedForTesting.load(std::memory_order_acquire);
}

void AgentComms::SetConnectedForTesting(bool connected) {
    State().connectedForTesting.store(connected, std::memory_order_release);
}

Status AgentComms::RegisterAgentProcessCallback(const std::string& name, AgentProcessCallback callback) {
    if (callback == nullptr) return Status::Success;
    CallbackRegistry& registry = Registry();
    ExclusiveLockGuard guard(registry.lock);
    registry.callbacks[name] = callback;
    return Status::Success;
}

void AgentComms::UnregisterAgentProcessCallback(const std::string& name) {
    CallbackRegistry& registry = Registry();
    ExclusiveLockGuard guard(registry.lock);
    registry.callbacks.erase(name);
}

bool AgentComms::HasAgentProcessCallback(const std::string& name) {
    CallbackRegistry& registry = Registry();
    SharedLockGuard guard(registry.lock);
    return registry.callbacks.count(name) != 0;
}

void AgentComms::NotifyAgentProcessCallbacks() {
    const auto processId = static_cast<uint32_t>(AgentProcessId());
    CallbackRegistry& registry = Registry();
    SharedLockGuard guard(registry.lock);
    for (const auto& [name, callback] : registry.callbacks) callback(processId);
}

int32_t AgentComms::AgentProcessId() {
    return State().agentProcessId.load(std::memory_order_acquire);
}

const char* AgentComms::PluginName() {
    return "agentComms";
}

Status AgentComms::PluginInit(PluginContext* context, const char* arguments) {
    if (arguments == nullptr) {
        PluginShutdown();
        return GLOG_FAIL(Status::InvalidParameter);
    }
    AgentCommsState& state = State();
    state.context = context;
    (void)LoadPortSetting();
    gpr_set_log_function(SilentGrpcLog);
    // Nor do protobuf's (a message refused by its parser is the caller's to report).
    (void)google::protobuf::SetLogHandler(nullptr);
    state.stopping.store(false, std::memory_order_release);
    state.wake.Reset();
    if (state.manager.GetState() == Thread::kStateJoined) (void)state.manager.Reset();
    return Status::Success;
}

void AgentComms::PluginShutdown() {
    AgentCommsState& state = State();
    state.stopping.store(true, std::memory_order_release);
    {
        CallbackRegistry& registry = Registry();
        ExclusiveLockGuard guard(registry.lock);
        registry.callbacks.clear();
    }
    CancelAllStreams();
    state.wake.Set();
    state.manager.JoinIfStarted();
}

Status AgentComms::Start(const Unicode& configPath) {
    AgentCommsState& state = State();
    {
        ExclusiveLockGuard guard(state.pathLock);
        state.configPath = configPath;
    }
    if (state.manager.IsRunning()) return Status::Success;
    if (state.manager.GetState() == Thread::kStateJoined) (void)state.manager.Reset();
    const Status started = state.manager.Start(ConnectionManagerMain, nullptr);
    if (started != Status::Success) return GLOG_FAIL(started);
    return Status::Success;
}

uint16_t AgentComms::Port() {
    return State().port.load(std::memory_order_acquire);
}

AgentComms::Timing AgentComms::CurrentTiming() {
    AgentCommsState& state = State();
    std::lock_guard<std::mutex> guard(state.timingLock);
    return state.timing;
}

void AgentComms::SetTimingForTesting(const Timing* timing) {
    AgentCommsState& state = State();
    std::lock_guard<std::mutex> guard(state.timingLock);
    state.timing = timing != nullptr ? *timing : Timing{};
}

}  // namespace gardelin
