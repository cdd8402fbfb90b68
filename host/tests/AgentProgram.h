// One run of the real corvane-gardelin program under a test's temporary root, for the
// end-to-end tests: standard output and error go to one file, the exit code is waited for
// without fixed sleeps, and a run still alive when its object goes is killed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/testing/Wait.h"

#ifndef GARDELIN_AGENT_PROGRAM
#error "GARDELIN_AGENT_PROGRAM names the program under test"
#endif

namespace gardelin::testing {

class AgentProgram {
public:
    AgentProgram(const std::string& root, std::vector<std::string> arguments, const std::string& outputPath)
        : outputPath_(outputPath) {
        std::vector<std::string> environment = {"CORVANE_ROOT=" + root, "PATH=/usr/bin:/bin"};
        arguments.insert(arguments.begin(), GARDELIN_AGENT_PROGRAM);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        const int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(output, STDOUT_FILENO);
            ::dup2(output, STDERR_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(output);
    }
    ~AgentProgram() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    AgentProgram(const AgentProgram&) = delete;
    AgentProgram& operator=(const AgentProgram&) = delete;

    std::string Output() const {
        std::ifstream in(outputPath_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool Contains(const std::string& text) const { return Output().find(text) != std::string::npos; }
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return Eventually([&] { return Contains(text); }, limit);
    }

    // True once the program has ended (its exit code is then kept); never waits.
    bool Exited() {
        if (exited_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        exited_ = true;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
    // The exit code, or -1 when the program did not end in time (it is killed later).
    int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return Eventually([&] { return Exited(); }, limit) ? exitCode_ : -1;
    }
    void Signal(int number) {
        if (!exited_) ::kill(pid_, number);
    }

private:
    std::string outputPath_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int exitCode_ = -1;
};

}  // namespace gardelin::testing
