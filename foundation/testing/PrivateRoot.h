// A private root for a whole test binary: the machine key that seals data, the service
// records, the installation tree and the agent's temporary files all land in one temporary
// directory that is removed when the tests end, never in the machine's own /var/lib or /opt.
//
// The root is given through CORVANE_ROOT, so a fixture that sets a root of its own and
// resets it with Platform::SetRoot("") falls back to this one, and programs the tests start
// inherit it. The root carries an etc/machine-id, so the document output finds a host id.
//
// A binary opts in with one line in one of its test files:
//     GARDELIN_TEST_PRIVATE_ROOT("protection-root");
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "foundation/InstallLayout.h"
#include "foundation/testing/TempDir.h"
#include "platform/Paths.h"

namespace gardelin::testing {

class PrivateRootEnvironment : public ::testing::Environment {
public:
    explicit PrivateRootEnvironment(std::string name) : name_(std::move(name)) {}

    void SetUp() override {
        root_ = std::make_unique<TempDir>(name_);
        ASSERT_TRUE(Platform::MakeDirectories(*root_ / "etc", 0755));
        std::ofstream(*root_ / "etc/machine-id") << "5a0c1e2d3b4f49608d7e6f5a4b3c2d1e\n";
        // Searchable by the unprivileged programs some tests start.
        ::chmod(root_->Path().c_str(), 0755);
        ASSERT_EQ(::setenv("CORVANE_ROOT", root_->Path().c_str(), 1), 0);
        Platform::SetRoot("");
        InstallConfig::Initialize();  // the layout is built from the root it first sees
    }

    // CORVANE_ROOT keeps naming the removed directory: anything still writing after the
    // last test must not fall back to the machine's own root.
    void TearDown() override { root_.reset(); }

private:
    std::string name_;
    std::unique_ptr<TempDir> root_;
};

}  // namespace gardelin::testing

// Registered before main runs; GoogleTest owns and deletes the environment.
#define GARDELIN_TEST_PRIVATE_ROOT(name)                                                         \
    namespace {                                                                                    \
    [[maybe_unused]] ::testing::Environment* const g_gardelinPrivateRoot =                        \
        ::testing::AddGlobalTestEnvironment(new ::gardelin::testing::PrivateRootEnvironment(name)); \
    }
