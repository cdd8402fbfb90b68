// The main of every test binary: gtest's, except that a skipped test fails the run.
//
// `make test` runs as root with every dependency installed: there no test has a reason to
// skip, and a test that skipped (no root, no tmpfs, fanotify refused, a tool missing) would
// leave its entry green while checking nothing. Each skip is named with its reason and the
// run fails. A developer without root asks for skips explicitly with GARDELIN_ALLOW_SKIPS=1.
// A run that selected no test at all fails too.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace gardelin::testing {
namespace {

bool SkipsAllowed() {
    const char* allowed = std::getenv("GARDELIN_ALLOW_SKIPS");
    return allowed != nullptr && std::strcmp(allowed, "1") == 0;
}

// Names every skipped test with the reason it gave; returns how many there were.
int ReportSkips(const ::testing::UnitTest& unit) {
    int skipped = 0;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const ::testing::TestInfo& test = *suite.GetTestInfo(t);
            const ::testing::TestResult& result = *test.result();
            if (!test.should_run() || !result.Skipped()) continue;
            ++skipped;
            std::string why;
            for (int p = 0; p < result.total_part_count(); ++p)
                if (result.GetTestPartResult(p).skipped()) why = result.GetTestPartResult(p).message();
            std::fprintf(stderr, "skipped, which fails this run: %s.%s: %s\n", suite.name(), test.name(), why.c_str());
        }
    }
    return skipped;
}

}  // namespace
}  // namespace gardelin::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    // A test entry is a filter over the binary (CMakeLists.txt): one that selects nothing,
    // after a suite was renamed, would pass without running anything.
    if (result == 0 && unit.test_to_run_count() == 0 && !::testing::GTEST_FLAG(list_tests)) {
        std::fprintf(stderr, "no test matches the filter %s\n", ::testing::GTEST_FLAG(filter).c_str());
        return 1;
    }
    if (result != 0 || unit.skipped_test_count() == 0 || gardelin::testing::SkipsAllowed()) return result;
    const int skipped = gardelin::testing::ReportSkips(unit);
    std::fprintf(stderr,
                 "%d test(s) skipped: under make test (root, every dependency installed) nothing may skip; "
                 "set GARDELIN_ALLOW_SKIPS=1 to allow skips where root, tmpfs or fanotify are missing\n",
                 skipped);
    return 1;
}
