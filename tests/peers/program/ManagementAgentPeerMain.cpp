// gardelin-agent-peer: the tests' management-agent peer as a program, so that an agent run on
// this machine has a local management agent to report to and take its policy from.
//
//   gardelin-agent-peer [--port N] [--policy FILE]
//
// Serves the `CorvaneAgent` service over TLS gRPC on 127.0.0.1 (an ephemeral port, with
// certificates made at start) and writes the connection information that leads to it to
// every client of the plain TCP port 127.0.0.1:N (6788 by default, the agent's own default).
// The agent checks that this port belongs to a privileged process: run it as root.
//
// With --policy, the file's text (at most 1 MiB) is sent once as a new expected state
// (RUNNING, index 1) after the agent's first report, so the agent applies it as a policy
// from its management agent. One line is printed per report the agent sends
// ("agent-peer: state <STATUS> index <n>: <message>", or "... index <n> (periodic report)"
// for the agent's periodic reports, which carry no message) and per action answer. SIGINT or
// SIGTERM stops it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/peers/ManagementAgentPeer.h"

namespace {

constexpr char kProgram[] = "agent-peer";
constexpr size_t kMaxPolicyBytes = 1024u * 1024u;
constexpr uint64_t kPolicyIndex = 1;
// The agent's own default port of the connection information.
constexpr long kDefaultPort = 6788;

int Usage() {
    std::fprintf(stderr, "usage: gardelin-agent-peer [--port N] [--policy FILE]\n");
    return 2;
}

// The policy file's text; false with a message when it cannot be read or is too large.
bool ReadPolicy(const std::string& path, std::string* text) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "%s: cannot open the policy %s\n", kProgram, path.c_str());
        return false;
    }
    text->clear();
    char chunk[65536];
    while (file.read(chunk, sizeof(chunk)) || file.gcount() > 0) {
        text->append(chunk, static_cast<size_t>(file.gcount()));
        if (text->size() > kMaxPolicyBytes) {
            std::fprintf(stderr, "%s: the policy %s is larger than %zu bytes\n", kProgram, path.c_str(),
                         kMaxPolicyBytes);
            return false;
        }
    }
    if (file.bad()) {
        std::fprintf(stderr, "%s: cannot read the policy %s\n", kProgram, path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long port = kDefaultPort;
    std::string policyPath;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--port" && hasValue) {
            char* end = nullptr;
            port = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || port <= 0 || port > 65535) return Usage();
        } else if (argument == "--policy" && hasValue) {
            policyPath = argv[++i];
        } else {
            return Usage();
        }
    }
    std::string policy;
    if (!policyPath.empty() && !ReadPolicy(policyPath, &policy)) return 1;

    // Signals are taken by sigwait below; every thread started from here inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    gardelin::testing::ManagementAgentPeer peer;
    if (!peer.Start()) {
        std::fprintf(stderr, "%s: cannot serve gRPC on 127.0.0.1\n", kProgram);
        return 1;
    }
    gardelin::testing::ConnInfoWriter writer;
    writer.ScriptWhole(peer.ConnInfo().SerializeAsString());
    if (!writer.Start(static_cast<uint16_t>(port))) {
        std::fprintf(stderr, "%s: cannot listen on 127.0.0.1:%ld\n", kProgram, port);
        peer.Stop();
        return 1;
    }
    std::printf("%s: connection information on 127.0.0.1:%ld, gRPC on 127.0.0.1:%u\n", kProgram, port,
                static_cast<unsigned>(peer.Port()));
    std::fflush(stdout);

    bool policySent = policy.empty();
    size_t printedStates = 0;
    size_t printedActions = 0;
    const timespec pause{0, 200 * 1000 * 1000};
    for (;;) {
        siginfo_t info;
        if (sigtimedwait(&stopSignals, &info, &pause) > 0) break;
        const std::vector<proto::StateObserved> observed = peer.Observed();
        for (size_t i = printedStates; i < observed.size(); ++i) {
            const proto::StateObserved& state = observed[i];
            // The agent's periodic reports carry no message: they say so rather than end in ": ".
            const std::string note =
                state.message().empty() ? std::string(" (periodic report)") : ": " + state.message();
            std::printf("%s: state %s index %llu%s\n", kProgram,
                        proto::StateObserved::Status_Name(state.status()).c_str(),
                        static_cast<unsigned long long>(state.config_state_idx()), note.c_str());
        }
        printedStates = observed.size();
        const std::vector<proto::ActionResponse> responses = peer.ActionResponses();
        for (size_t i = printedActions; i < responses.size(); ++i) {
            const proto::ActionResponse& response = responses[i];
            std::printf("%s: action %s %s: %s\n", kProgram, response.id().c_str(),
                        proto::ActionResponse::Status_Name(response.status()).c_str(), response.result().c_str());
        }
        printedActions = responses.size();
        if (!policySent && !observed.empty()) {
            proto::StateExpected expected;
            expected.set_state(proto::StateExpected::RUNNING);
            expected.set_config_state_idx(kPolicyIndex);
            expected.set_config(policy);
            peer.ScriptStateExpected(std::move(expected));
            policySent = true;
            std::printf("%s: sent the policy %s as index %llu\n", kProgram, policyPath.c_str(),
                        static_cast<unsigned long long>(kPolicyIndex));
        }
        std::fflush(stdout);
    }
    writer.Stop();
    peer.Stop();
    std::printf("%s: stopped\n", kProgram);
    return 0;
}
