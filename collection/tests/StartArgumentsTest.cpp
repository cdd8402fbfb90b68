// The arguments the driver tells of each exec once it has completed, joined to the start's
// event by process, creation time and image.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "collection/StartArguments.h"

namespace gardelin {
namespace {

using StartArguments::Arguments;

class StartArgumentsTest : public ::testing::Test {
protected:
    void SetUp() override { StartArguments::Clear(); }
    void TearDown() override { StartArguments::Clear(); }
};

// A process that execs in place keeps its id and creation time: each of its starts takes the
// arguments of its own image, never those of the image it ran before or after.
TEST_F(StartArgumentsTest, EachStartTakesTheArgumentsOfItsOwnExec) {
    EXPECT_FALSE(StartArguments::Told());
    StartArguments::Tell(500, 1000, u"/usr/bin/bash", Arguments{u"bash -c \"exec sleep 1\"", false});
    StartArguments::Tell(500, 1000, u"/usr/bin/sleep", Arguments{u"sleep 1", false});
    StartArguments::Tell(501, 1000, u"/usr/bin/true", Arguments{u"true argmark-2", false});
    EXPECT_TRUE(StartArguments::Told());

    auto taken = StartArguments::Take(500, 1000, u"/usr/bin/sleep", 0);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->commandLine, u"sleep 1");
    // Another image of the process, with no arguments told of its own: none.
    EXPECT_FALSE(StartArguments::Take(500, 1000, u"/usr/bin/dash", 0));
    taken = StartArguments::Take(500, 1000, u"/usr/bin/bash", 0);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->commandLine, u"bash -c \"exec sleep 1\"");
    // Taken once; and never across processes or creation times (a reused pid).
    EXPECT_FALSE(StartArguments::Take(500, 1000, u"/usr/bin/bash", 0));
    EXPECT_FALSE(StartArguments::Take(501, 2000, u"/usr/bin/true", 0));
    EXPECT_FALSE(StartArguments::Take(502, 1000, u"/usr/bin/true", 0));
}

// The exec names its image as the process gave it ("/usr/bin/python3", a link), the start's
// record as the file itself: the only exec told of the process is its start's.
TEST_F(StartArgumentsTest, TheOnlyExecOfAProcessIsItsStartsWhateverPathItWasGiven) {
    StartArguments::Tell(600, 1000, u"/usr/bin/python3", Arguments{u"python3 -c pass", true});
    const auto taken = StartArguments::Take(600, 1000, u"/usr/bin/python3.11", 0);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->commandLine, u"python3 -c pass");
    EXPECT_TRUE(taken->cut);
}

// A start enriched before its exec's arguments come waits for them, within its bound.
TEST_F(StartArgumentsTest, AStartWaitsForArgumentsToldAMomentLater) {
    std::thread teller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        StartArguments::Tell(700, 1000, u"/usr/bin/true", Arguments{u"true late", false});
    });
    const auto taken = StartArguments::Take(700, 1000, u"/usr/bin/true", 10000);
    teller.join();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->commandLine, u"true late");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(StartArguments::Take(701, 1000, u"/usr/bin/true", 30));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(30));
}

}  // namespace
}  // namespace gardelin
