// The end-user notification plugin in a process of its own, for the end-to-end tests. The
// program carries the agent's file name, so the popups it starts find the agent as their
// parent. Every request comes from session 7, whose user is the given one and whose runtime
// directory (with the session bus) is the given directory.
//
//   corvane-gardelin <popup program> <runtime directory> <uid> <image path> <file>...
//
// Each file is one malware request (blocked) on a thread of its own, waiting for the
// outcome; "outcome <file> <code>" is printed as each ends. SIGTERM shuts the plugin down
// (killing what still runs), then "done" is printed.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Logging.h"
#include "outputs/EndUserNotification.h"
#include "platform/UserSession.h"

namespace {

using namespace gardelin;

constexpr uint32_t kSession = 7;

class DriverSessions final : public Platform::SessionProvider {
public:
    DriverSessions(uint32_t uid, std::string runtime) : uid_(uid), runtime_(std::move(runtime)) {}
    bool ProcessSession(uint32_t, uint32_t* session) override {
        *session = kSession;
        return true;
    }
    bool SessionUser(uint32_t session, uint32_t, uint32_t* uid) override {
        if (session != kSession) return false;
        *uid = uid_;
        return true;
    }
    std::string RuntimeDirectory(uint32_t) override { return runtime_; }

private:
    uint32_t uid_;
    std::string runtime_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s program runtime uid image file...\n", argv[0]);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    Logging::EnsureInitialized();
    for (Logging::LogLevel level = Logging::Emergency; level <= Logging::Debug; ++level) {
        (void)Logging::AddSink(level, Logging::StderrSink);
    }

    DriverSessions sessions(static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)), argv[2]);
    Platform::SetSessionProvider(&sessions);
    EndUserNotification::SetOptions({.popupWaitMs = 30000, .pollMs = 20});
    if (EndUserNotification::PluginInit("") != Status::Success) return 1;
    auto settings = MakeShared<EndUserNotificationConfig>();
    settings->imagePath = Unicode(argv[4]);
    (void)EndUserNotification::OnConfig(settings, nullptr, nullptr);

    std::mutex output;
    std::vector<std::thread> requests;
    for (int i = 5; i < argc; ++i) {
        const std::string file = argv[i];
        requests.emplace_back([&, file] {
            EndUserNotification::UserNotificationRequest request;
            request.alertType = EndUserNotification::kAlertTypeMalware;
            request.action = EndUserNotification::kActionPrevented;
            request.sessionId = kSession;
            request.fileName = Unicode(file);
            request.executable = Unicode(argv[1]);
            int32_t outcome = -1;
            (void)EndUserNotification::SendNotification(request, &outcome);
            std::lock_guard<std::mutex> guard(output);
            std::printf("outcome %s %d\n", file.c_str(), static_cast<int>(outcome));
            std::fflush(stdout);
        });
    }
    int signal = 0;
    (void)sigwait(&stop, &signal);
    EndUserNotification::PluginShutdown();
    for (std::thread& request : requests) request.join();
    std::printf("done\n");
    std::fflush(stdout);
    Platform::SetSessionProvider(nullptr);
    return 0;
}
