#include "platform/BpfSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace gardelin::Platform::Bpf {
namespace {

// The build machine compiles the feeds' programs and this machine (root, with kernel type
// information) loads them: the probe must pass, and its answer stays the same.
TEST(BpfSupportTest, ThisMachineLoadsTheProbeProgram) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to load an eBPF program";
    ASSERT_TRUE(Built());
    std::string missing;
    EXPECT_TRUE(Check(&missing)) << missing;
    EXPECT_TRUE(missing.empty());
    EXPECT_TRUE(Check(nullptr));
}

}  // namespace
}  // namespace gardelin::Platform::Bpf
