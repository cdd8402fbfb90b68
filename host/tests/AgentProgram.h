// One run of the real corvane-gardelin program under a test's temporary root, for the
// end-to-end tests (foundation/testing/ProgramRun.h).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/testing/ProgramRun.h"
#include "platform/Descriptor.h"

#ifndef GARDELIN_AGENT_PROGRAM
#error "GARDELIN_AGENT_PROGRAM names the program under test"
#endif

namespace gardelin::testing {

using AgentProgramOptions = ProgramRunOptions;

// A running agent without a management-agent port setting goes to 127.0.0.1:6788, the
// machine's own: there it would join whatever listens (a make run's management agent, which
// then hands the test agent the run's policy and never the run's own agent). A run under a
// test root without a setting of its own is given a loopback port held bound but never
// listening, which refuses every connection for as long as the run lasts.
class ManagementAgentPortGuard {
public:
    ManagementAgentPortGuard(const std::string& root, const std::vector<std::string>& arguments) {
        if (arguments.empty() || arguments.front() != "run") return;
        const std::string state = root + "/var/lib/corvane-gardelin";
        const std::string setting = state + "/management-agent.port";
        struct stat facts {};
        if (::lstat(setting.c_str(), &facts) == 0) return;
        fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd_.Get() < 0 || ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        // The levels the agent requires: root's, and the state directory closed to others.
        for (const auto& [path, mode] : {std::pair{root + "/var", 0755}, std::pair{root + "/var/lib", 0755},
                                         std::pair{state, 0700}}) {
            if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return;
        }
        const std::string temporary = setting + ".tmp";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << ntohs(address.sin_port) << '\n';
            if (!out) return;
        }
        if (::chmod(temporary.c_str(), 0600) == 0) (void)::rename(temporary.c_str(), setting.c_str());
    }
    ManagementAgentPortGuard(const ManagementAgentPortGuard&) = delete;
    ManagementAgentPortGuard& operator=(const ManagementAgentPortGuard&) = delete;

private:
    Platform::Descriptor fd_;
};

// The guard is a base named first, so that the setting is in place before the program starts.
class AgentProgram : private ManagementAgentPortGuard, public ProgramRun {
public:
    AgentProgram(const std::string& root, std::vector<std::string> arguments, const std::string& outputPath,
                 const AgentProgramOptions& options = {})
        : ManagementAgentPortGuard(root, arguments),
          ProgramRun(GARDELIN_AGENT_PROGRAM, root, std::move(arguments), outputPath, options) {}
};

}  // namespace gardelin::testing
