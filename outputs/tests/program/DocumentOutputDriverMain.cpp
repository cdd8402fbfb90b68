// gardelin-docoutput-driver: the document output's two plugins in a process of their own, so
// that a test can kill it outright in the middle of its work and start it again.
//
//   gardelin-docoutput-driver --dir DIR --host URL [--first N] [--count C]
//
// Starts "documentLogging" and "brindlebaseComms" on DIR (document log and
// "last-document-id.json"), configures the output for the store at URL (plain http, a send
// delay of one second) and hands it C process-event documents with the ids of
// testing::DocumentId(N), N+1, ... one every half millisecond. It prints "kept K" whenever
// the first K of them are on disk (appended to the log and flushed), and stops in order on
// SIGTERM or SIGINT.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "outputs/tests/DocumentOutputTestSupport.h"

namespace {

using namespace gardelin;

int Usage() {
    std::fprintf(stderr, "usage: gardelin-docoutput-driver --dir DIR --host URL [--first N] [--count C]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string directory;
    std::string host;
    unsigned first = 0;
    unsigned count = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--dir") {
            directory = value;
        } else if (name == "--host") {
            host = value;
        } else if (name == "--first") {
            first = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (name == "--count") {
            count = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        } else {
            return Usage();
        }
    }
    if (directory.empty() || host.empty() || argc % 2 == 0) return Usage();

    // The stop signals are taken by sigtimedwait below, on this thread only.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    testing::StartOutputPlugins(directory);
    Map response;
    (void)BrindlebaseComms::OnConfig(testing::OutputSettings({host}), nullptr, &response);

    std::atomic<unsigned> accepted{0};
    std::atomic<bool> stopping{false};
    std::thread producer([&] {
        for (unsigned n = 0; n < count && !stopping.load(); ++n) {
            if (BrindlebaseComms::SendDocument(testing::OutputDocument(testing::DocumentId(first + n))) ==
                Status::Success) {
                accepted.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });

    uint64_t printed = 0;
    const timespec tick{0, 10 * 1000 * 1000};
    for (;;) {
        const int signal = sigtimedwait(&stopSignals, nullptr, &tick);
        // Records are written in the order they were accepted, so the kept count names a
        // prefix of the documents.
        const uint64_t kept = DocumentLogging::KeptCount();
        if (kept != printed) {
            std::printf("kept %llu\n", static_cast<unsigned long long>(kept));
            std::fflush(stdout);
            printed = kept;
        }
        if (signal == SIGTERM || signal == SIGINT) break;
    }
    stopping.store(true);
    producer.join();
    testing::StopOutputPlugins();
    std::printf("stopped accepted %u\n", accepted.load());
    return 0;
}
