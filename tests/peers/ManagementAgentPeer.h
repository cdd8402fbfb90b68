// ManagementAgentPeer: a stand-in for the local management agent, in the test's own process.
//
// - ManagementAgentPeer is a gRPC server of service `CorvaneAgent` on 127.0.0.1 (ephemeral
//   port unless one is given) with TLS: it presents the shared test server certificate
//   ("localhost", 127.0.0.1) and requires a client certificate issued by the test client CA.
//   It records every `StateObserved` and `ActionResponse` it reads, and writes the
//   `StateExpected` and `ActionRequest` messages a test scripts, in order, on the open stream
//   of their kind (a message scripted while no stream is open waits for the next one).
//   ConnInfo() gives the connection information that leads the agent to it.
// - ConnInfoWriter is the plain TCP port of the connection information: a listener on
//   127.0.0.1 that writes a scripted series of pieces (each after its delay) to every client
//   and then keeps the connection open until the client closes it (or ends its writing side
//   and holds, or closes at once, when asked), so the agent can check who holds the server end.
// - UnprivilegedListener is a listener held by a child process that is not root by all of
//   its uids (nobody, or the shapes a setuid-root program takes), which writes a given
//   message to every client: a port the agent must refuse.
//
// Threads: every public member may be called from any thread once Start has returned; Stop
// (also run by the destructor) ends every stream and joins the serving threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane-agent-client.grpc.pb.h"
#include "platform/Descriptor.h"

namespace grpc {
class Server;
}

namespace gardelin::testing {

class ManagementAgentPeer {
public:
    ManagementAgentPeer();
    ~ManagementAgentPeer();
    ManagementAgentPeer(const ManagementAgentPeer&) = delete;
    ManagementAgentPeer& operator=(const ManagementAgentPeer&) = delete;

    // Serves on 127.0.0.1:port (0: an ephemeral port); false when it cannot.
    bool Start(uint16_t port = 0);
    // Ends every open stream and stops serving; Start may be called again.
    void Stop();
    uint16_t Port() const;

    // addr "127.0.0.1:<port>", server name "localhost", the token, the test CA, and the
    // test client certificate and key.
    proto::ConnInfo ConnInfo() const;
    void SetToken(std::string token);
    const std::string& Token() const { return token_; }

    void ScriptStateExpected(proto::StateExpected message);
    void ScriptAction(proto::ActionRequest message);

    std::vector<proto::StateObserved> Observed() const;
    std::vector<proto::ActionResponse> ActionResponses() const;
    // How many streams of each kind were opened since the peer was made.
    size_t CheckinStreams() const;
    size_t ActionsStreams() const;
    // Waits until the predicate holds over the recorded messages; false when time ran out.
    bool WaitFor(const std::function<bool()>& predicate,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) const;

    class Service;

private:
    friend class Service;

    std::unique_ptr<Service> service_;
    std::unique_ptr<grpc::Server> server_;
    int port_ = 0;
    std::string token_ = "management-agent-token";

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::deque<proto::StateExpected> expected_;
    std::deque<proto::ActionRequest> actions_;
    std::vector<proto::StateObserved> observed_;
    std::vector<proto::ActionResponse> responses_;
    size_t checkinStreams_ = 0;
    size_t actionsStreams_ = 0;
};

class ConnInfoWriter {
public:
    struct Piece {
        std::chrono::milliseconds delay{0};
        std::string bytes;
    };

    ConnInfoWriter();
    ~ConnInfoWriter();
    ConnInfoWriter(const ConnInfoWriter&) = delete;
    ConnInfoWriter& operator=(const ConnInfoWriter&) = delete;

    // Listens on 127.0.0.1:port (0: ephemeral); false when it cannot.
    bool Start(uint16_t port = 0);
    void Stop();
    uint16_t Port() const { return port_; }

    // What the server end does once the pieces are written.
    enum class Ending {
        Hold,       // stays open until the client closes
        HalfClose,  // ends its writing side (the client reads the end), then holds
        Close,      // closes at once
    };
    // What every client gets: the pieces in order, each after its delay; then the ending.
    void Script(std::vector<Piece> pieces, Ending ending = Ending::Hold);
    // One piece: the whole message at once.
    void ScriptWhole(const std::string& bytes);
    // Clients accepted so far.
    size_t Accepted() const;

private:
    void Serve();
    void Answer(int client);

    Platform::Descriptor listener_;
    uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<Piece> pieces_;
    Ending ending_ = Ending::Hold;
    size_t accepted_ = 0;
    std::vector<std::thread> clients_;
};

class UnprivilegedListener {
public:
    UnprivilegedListener() = default;
    ~UnprivilegedListener();
    UnprivilegedListener(const UnprivilegedListener&) = delete;
    UnprivilegedListener& operator=(const UnprivilegedListener&) = delete;

    // Who holds the listener and the connections it accepts.
    enum class Holder {
        Nobody,           // every uid 65534
        SetuidRoot,       // real uid 65534, effective and saved 0: a setuid-root program's shape
        EffectiveNobody,  // real and saved uid 0, effective 65534
        // The listener made by nobody, then held also by a process of the setuid-root shape
        // (as a setuid-root program exec'd with it inherits it), while a nobody child accepts,
        // writes and closes its end at once.
        InheritedBySetuidRoot,
    };
    // Forks a child of the holder's shape that listens on 127.0.0.1 (ephemeral port) and
    // writes `message` to every client; false when that fails (not running as root, for one).
    bool Start(Holder holder = Holder::Nobody, std::string message = {});
    uint16_t Port() const { return port_; }
    pid_t Pid() const { return child_; }

private:
    pid_t child_ = -1;
    uint16_t port_ = 0;
};

}  // namespace gardelin::testing
