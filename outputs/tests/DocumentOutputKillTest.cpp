// The document output killed with SIGKILL in the middle of its work and started again: every
// document on disk when the kill came reaches the store at least once. Delivery across a
// kill is at least once, not exactly once: the bulk format carries no document id the store
// could recognise, so a batch the store took just before the kill, whose resume point was
// not yet written, is sent again. Only such documents may arrive twice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "datamodel/Map.h"
#include "foundation/testing/PipeEnds.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "outputs/tests/DocumentOutputTestSupport.h"
#include "outputs/tests/DocumentStoreTestSupport.h"
#include "platform/Descriptor.h"
#include "tests/peers/DocumentStorePeer.h"

#ifndef GARDELIN_DOCOUTPUT_DRIVER
#error "GARDELIN_DOCOUTPUT_DRIVER names the driver program"
#endif

namespace gardelin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::EventId;

// One run of the driver with its standard output read line by line.
class Driver {
public:
    Driver(const std::string& directory, const std::string& host, unsigned count) {
        gardelin::testing::PipeEnds pipeEnds;
        if (!pipeEnds.Open(O_CLOEXEC)) return;
        std::vector<std::string> arguments = {GARDELIN_DOCOUTPUT_DRIVER, "--dir", directory, "--host", host,
                                              "--count", std::to_string(count)};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(pipeEnds[1], STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        pipeEnds.Reset(1);
        output_ = pipeEnds.Take(0);
    }

    ~Driver() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
        output_.Reset();
    }

    bool Started() const { return pid_ > 0 && output_.Get() >= 0; }

    // Reads what the driver printed so far (up to `wait` for the first bytes); the highest
    // "kept" count seen.
    uint64_t Read(std::chrono::milliseconds wait = 10ms) {
        pollfd entry{output_.Get(), POLLIN, 0};
        while (::poll(&entry, 1, static_cast<int>(wait.count())) > 0) {
            char buffer[4096];
            const ssize_t got = ::read(output_.Get(), buffer, sizeof(buffer));
            if (got <= 0) break;
            text_.append(buffer, static_cast<size_t>(got));
            wait = 0ms;
        }
        size_t position = 0;
        while ((position = text_.find("kept ", position)) != std::string::npos) {
            position += 5;
            kept_ = std::max<uint64_t>(kept_, std::strtoull(text_.c_str() + position, nullptr, 10));
        }
        return kept_;
    }

    void Kill(int signal) { ::kill(pid_, signal); }

    int Wait() {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
        return status;
    }

    const std::string& Text() const { return text_; }

private:
    pid_t pid_ = -1;
    Platform::Descriptor output_;
    std::string text_;
    uint64_t kept_ = 0;
};

TEST(DocumentOutputKillTest, EveryDocumentOnDiskAtTheKillArrivesAfterTheRestart) {
    constexpr unsigned kSent = 3000;
    testing::TempDir dir("docoutput-kill");
    testing::DocumentStorePeer peer(testing::PeerOptions(1));
    ASSERT_TRUE(peer.Start());

    uint64_t kept = 0;
    std::set<std::string> storedAtKill;
    {
        Driver first(dir.Path(), peer.Url(0), kSent);
        ASSERT_TRUE(first.Started());
        // Mid-stream: documents are still being handed over and delivery is under way.
        ASSERT_TRUE(testing::Eventually([&] { return first.Read() >= 1000 && peer.DocumentCount() > 0; }, 30000ms))
            << first.Text();
        first.Kill(SIGKILL);
        const int status = first.Wait();
        ASSERT_TRUE(WIFSIGNALED(status));
        kept = first.Read(100ms);
        // A request that was complete when the kill came may still be in the peer's hands.
        const size_t before = peer.DocumentCount();
        (void)testing::StaysFalse([&] { return peer.DocumentCount() != before; }, 300ms);
        for (const auto& document : peer.Documents()) storedAtKill.insert(EventId(document.source));
    }
    ASSERT_LT(kept, kSent) << "the kill came after the last document";

    Driver second(dir.Path(), peer.Url(0), 0);
    ASSERT_TRUE(second.Started());
    std::vector<std::string> expected;
    for (unsigned n = 0; n < kept; ++n) expected.push_back(testing::DocumentId(n));
    const bool all = testing::Eventually(
        [&] {
            std::set<std::string> stored;
            for (const auto& document : peer.Documents()) stored.insert(EventId(document.source));
            for (const auto& id : expected) {
                if (stored.count(id) == 0) return false;
            }
            return true;
        },
        30000ms);
    second.Kill(SIGTERM);
    const int status = second.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(all) << "kept " << kept << ", stored " << peer.DocumentCount();

    std::map<std::string, int> counts;
    for (const auto& document : peer.Documents()) ++counts[EventId(document.source)];
    size_t twice = 0;
    for (const auto& [id, count] : counts) {
        // Nothing arrives that was never sent.
        EXPECT_LT(id, testing::DocumentId(kSent)) << id;
        if (count > 1) {
            ++twice;
            EXPECT_EQ(count, 2) << id;
            EXPECT_EQ(storedAtKill.count(id), 1u) << id << " arrived twice but was not in the store at the kill";
        }
    }
    RecordProperty("documents_kept_at_kill", static_cast<int>(kept));
    RecordProperty("documents_sent_twice", static_cast<int>(twice));
}

}  // namespace
}  // namespace gardelin
