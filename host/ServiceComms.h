// ServiceComms: the service command pipe's server, the `serviceComms` plugin.
//
// Local administrators send the running agent a few commands (switch off launch
// protection, update the Security Center registration, write a memory dump, stop) over
// the pipe "CorvaneGardelinServiceComms" (wire format and client: host/ServiceCommsClient.h).
// The server thread "serviceCommsThread" takes every client at once, checks that it is run
// by the required user (uid 0 in the agent) and waits for the requests of all the clients
// it holds together (one wait over the listening socket, every pending client and the stop
// event), each client with its own deadline from its accept to its whole request. A valid
// request is therefore served as soon as it arrives, whatever other clients do: a client
// that connects and says nothing only loses its own connection when its deadline passes,
// and when more than maxPendingConnections clients wait at once the oldest idle one is
// dropped to make room. The wait also ends at once when the server stops. Each request is
// handed to a thread "ServiceCommsDispatchInstance" of its own, which calls the handler
// registered for the command number and writes one reply. At most kMaxDispatchThreads
// requests are served at once; one more is answered -112 (ThreadCreateFailed) at once.
//
// Handlers: registered by command number (the run function registers 1, 3 and 4 before
// the plugin loads); they are called on the dispatch threads under the shared lock of the
// handler map, concurrently with each other and with the core thread, and must be
// thread-safe and must not register or unregister handlers themselves. Stop clears them.
//
// Threads: Start and Stop are called by the owner (the core thread, through the plugin
// entries), and may be called from several threads: they take turns, so a Stop that comes
// while another thread starts the server ends the run that Start made. RegisterHandler and
// UnregisterHandler from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Thread.h"
#include "host/Plugin.h"
#include "host/ServiceCommsClient.h"
#include "platform/SeqPacketSocket.h"
#include "platform/WakeEvent.h"

namespace gardelin {

class ServiceComms {
public:
    // A handler takes the request's payload and fills the reply text; its status is the
    // reply's status.
    using Handler = std::function<Status(const std::string& payload, std::string& reply)>;

    static constexpr uint32_t kDefaultReadDeadlineMs = 2000;
    static constexpr size_t kMaxDispatchThreads = 16;
    // How long a dispatch thread tries to hand its reply to a client that does not read.
    static constexpr uint32_t kReplySendTimeoutMs = 2000;
    // How many accepted clients may wait for their requests at once. The listen backlog
    // holds 16 more that the server has not taken yet.
    static constexpr size_t kMaxPendingConnections = 32;

    struct Options {
        std::string path;                                  // empty: ServiceCommsLib::PipePath()
        uint32_t requiredUid = 0;                          // the only uid served
        uint32_t readDeadlineMs = kDefaultReadDeadlineMs;  // from accept to the whole request
        size_t maxDispatchThreads = kMaxDispatchThreads;
        size_t maxPendingConnections = kMaxPendingConnections;
    };

    ServiceComms() = default;
    ~ServiceComms();
    ServiceComms(const ServiceComms&) = delete;
    ServiceComms& operator=(const ServiceComms&) = delete;

    // The process-wide server of the plugin.
    static ServiceComms& Instance();

    // Under the exclusive lock; -3 (InvalidInput) for an empty handler, -21 (AlreadyExists)
    // when the command has one.
    Status RegisterHandler(int32_t command, Handler handler);
    // -7 (NotFound) when the command has none.
    Status UnregisterHandler(int32_t command);

    // Creates the listening socket and starts the server thread. -4 (InvalidState) while
    // running; -5 (ExternalFailure) when the socket cannot be made (the server is then
    // stopped); -112 (ThreadCreateFailed) when the thread cannot start.
    Status Start(const Options& options);
    // Ends the server thread (waiting for every dispatch thread), drops the clients still
    // waiting, closes the socket and clears the handlers. The socket file is removed only
    // while it is still this server's own (another agent's file is left alone). Does
    // nothing more when not started.
    void Stop();

    bool IsRunning() const { return serverThread_.IsRunning(); }

    // Plugin entries: the name "serviceComms"; init with a null argument string runs the
    // shutdown entry and gives -2 (InvalidParameter), otherwise starts the process-wide server
    // with the defaults; shutdown stops it.
    static const char* PluginName();
    static Status PluginInit(PluginContext* context, const char* arguments);
    static void PluginShutdown();
    static PluginEntryPoints MakePlugin(std::string name);

private:
    struct Request;
    struct DispatchItem;
    struct Outcome;
    using Connection = SharedHandle<Platform::SeqPacketSocket>;
    using SteadyClock = std::chrono::steady_clock;

    // An accepted client whose request has not arrived yet.
    struct PendingClient {
        Platform::SeqPacketSocket socket;
        SteadyClock::time_point deadline;
    };

    void StopLocked();
    Status CreateServer();
    Status RecreateListener();
    void CloseServer();
    Status WaitAndRead(std::vector<Outcome>& outcomes);
    Status AcceptClients(std::vector<Outcome>& outcomes);
    void AddPendingClient(Platform::SeqPacketSocket client, std::vector<Outcome>& outcomes);
    Status ReadRequest(Platform::SeqPacketSocket& client, Request& request);
    void HandleOutcome(Outcome& outcome);
    void ServerLoop();
    void Dispatch(Request& request);
    void ReapDispatchThreads(bool all);
    static uint32_t ServerThread(void* argument);
    static uint32_t DispatchThread(void* argument);
    static Status SendReply(const Connection& connection, Status status, const std::string& text);

    Options options_;
    std::atomic<bool> stopping_{false};
    Thread serverThread_{"serviceCommsThread"};

    ReadWriteMutex handlersLock_;
    std::map<int32_t, Handler> handlers_;

    // Only the server thread touches these once it runs.
    std::vector<SharedHandle<Thread>> dispatchThreads_;
    std::vector<PendingClient> pending_;  // the oldest first

    // Orders Start and Stop: a Stop while another thread starts the server ends that run
    // rather than racing it for the thread and the socket.
    CriticalSectionMutex lifecycleLock_;

    // The pipe state: the listening socket. The server thread holds the lock while it waits.
    CriticalSectionMutex pipeLock_;
    Platform::SeqPacketSocket listener_;
    // Made by Start, signalled by Stop (without pipeLock_, which the waiting server holds),
    // closed once the server thread is joined.
    Platform::WakeEvent stop_;
};

namespace ServiceCommsFunctions {

// The handler of command 4: requests the agent's stop, logs "Initiated Shutdown" and
// replies 0 with an empty text.
Status StopHandler(const std::string& payload, std::string& reply);

// The `stop` command's client: sends command 4 with an empty payload (5,000 ms). When the
// call fails or the service answers non-zero, logs "Failure sending StopService message.
// Send status: %s. Command Status: %s" (error), and also writes that line to standard
// error when `toStderr` is set (the command line named no log destination, so nothing
// else would show it). Always 0: a service that is not running is already stopped.
Status StopService(const ServiceCommsLib::ClientOptions& options = {}, bool toStderr = false);

}  // namespace ServiceCommsFunctions

}  // namespace gardelin
