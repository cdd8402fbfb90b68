// A test binary whose one test always skips: the test entries that run it check that the
// test main (foundation/testing/TestMain.cpp) fails a run in which a test skipped, passes it
// when skips were asked for, and fails a filter that selects no test.
#include <gtest/gtest.h>

namespace gardelin::testing {
namespace {

TEST(SkipProbe, AlwaysSkips) {
    GTEST_SKIP() << "the probe's skip";
}

}  // namespace
}  // namespace gardelin::testing
