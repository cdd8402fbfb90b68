#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/ExitReason.h"
#include "foundation/Logging.h"

namespace gardelin {
namespace {

// Restores the process-wide reason after each test.
class ExitReasonTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = Interface::GetExitReason(); }
    void TearDown() override { Interface::SetExitReason(saved_); }
    int32_t saved_ = 0;
};

TEST_F(ExitReasonTest, SetAndGet) {
    for (int32_t reason : {0, 2, -209, 7}) {
        Interface::SetExitReason(reason);
        EXPECT_EQ(Interface::GetExitReason(), reason);
    }
}

TEST_F(ExitReasonTest, ConcurrentWritersLeaveOneOfTheirValues) {
    std::vector<std::thread> threads;
    for (int32_t t = 1; t <= 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 1000; ++i) {
                Interface::SetExitReason(t);
                const int32_t seen = Interface::GetExitReason();
                ASSERT_GE(seen, 1);
                ASSERT_LE(seen, 4);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_GE(Interface::GetExitReason(), 1);
}

// Ends the (forked) test process; the warning goes to stderr so the death test can see it.
void TerminateWithReason(int32_t reason) {
    (void)Logging::AddSink(Logging::Warning, Logging::StderrSink);
    Interface::SetExitReason(reason);
    (void)Interface::TerminateSelf();
}

TEST_F(ExitReasonTest, TerminateSelfExitCodeFollowsTheReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(TerminateWithReason(Interface::kExitReasonRestart), ::testing::ExitedWithCode(209),
                "Interface:[0-9]+ Terminating self");
    EXPECT_EXIT(TerminateWithReason(0), ::testing::ExitedWithCode(0), "Terminating self");
    EXPECT_EXIT(TerminateWithReason(209), ::testing::ExitedWithCode(0), "Terminating self");
}

}  // namespace
}  // namespace gardelin
