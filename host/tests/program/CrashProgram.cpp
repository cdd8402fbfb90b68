// A small program that installs the agent's crash filter and then crashes, for the crash
// tests (host/tests/CrashHandlerTest.cpp). It runs under the test's CORVANE_ROOT.
//
//   gardelin-crash-program segv      a write to an inaccessible page (SIGSEGV)
//   gardelin-crash-program abort     abort() (SIGABRT)
//   gardelin-crash-program busy      SIGSEGV while three other threads keep running
//   gardelin-crash-program traced    waits until a tracer is attached, then SIGSEGV
//   gardelin-crash-program install   installs and restores the filter, then exits 0
//
// Before crashing it prints "crashing thread <tid>" on standard output.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/InstallLayout.h"
#include "foundation/Logging.h"
#include "foundation/Status.h"
#include "host/CrashHandler.h"

namespace {

bool Traced() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
    }
    return false;
}

[[noreturn]] void Fault() {
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
    std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace gardelin;
    if (argc != 2) return 2;
    const std::string mode = argv[1];
    Logging::EnsureInitialized();
    InstallConfig::Initialize();
    const Status installed = Exception::InstallFilter();
    if (installed != Status::Success) {
        std::printf("InstallFilter: %s\n", Status::ToString(installed));
        return 3;
    }
    if (mode == "install") return Exception::RestoreFilter() == Status::Success ? 0 : 4;

    std::atomic<bool> running{true};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    if (mode == "busy") {
        // The crash comes once all three run their loops. A thread still starting holds the
        // runtime's locks (its stack, its thread-local and sanitizer state): the dump's child,
        // forked at the crash, would wait on them until its alarm, and no dump would be made.
        constexpr int kThreads = 3;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&running, &started] {
                started.fetch_add(1);
                started.notify_one();
                while (running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        }
        for (int seen = started.load(); seen < kThreads; seen = started.load()) started.wait(seen);
    }
    if (mode == "traced") {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!Traced()) {
            if (std::chrono::steady_clock::now() > deadline) return 5;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::printf("crashing thread %ld\n", static_cast<long>(::syscall(SYS_gettid)));
    std::fflush(stdout);
    if (mode == "abort") std::abort();
    if (mode == "segv" || mode == "busy" || mode == "traced") Fault();
    return 2;
}
