#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "datamodel/DocumentContext.h"

namespace gardelin {
namespace {

class DocumentContextTest : public ::testing::Test {
protected:
    void SetUp() override { DocumentContext::ResetForTesting(); }
    void TearDown() override { DocumentContext::ResetForTesting(); }
};

TEST_F(DocumentContextTest, InitialValuesAreEmptyAndDataStreamLeavesOutputsAlone) {
    EXPECT_EQ(DocumentContext::GetHostName(), "");
    EXPECT_EQ(DocumentContext::GetAgentId(), "");
    EXPECT_TRUE(DocumentContext::GetIpAddresses().empty());
    EXPECT_TRUE(DocumentContext::GetMacAddresses().empty());
    EXPECT_EQ(DocumentContext::GetProcessId(), 0);
    EXPECT_EQ(DocumentContext::GetUpdateTick(), 0u);
    EXPECT_TRUE(DocumentContext::GetDataStreamTable().IsEmpty());

    std::string type = "t", dataset = "d", nameSpace = "n";
    DocumentContext::GetDataStream(DocumentKind::Alert, &type, &dataset, &nameSpace);
    EXPECT_EQ(type, "t");
    EXPECT_EQ(dataset, "d");
    EXPECT_EQ(nameSpace, "n");

    std::string id = "x", name = "x", status = "x", gpv = "x", version = "x";
    DocumentContext::GetAppliedPolicy(&id, &name, &status, &gpv, &version);
    EXPECT_EQ(id + name + status + gpv + version, "");
}

TEST_F(DocumentContextTest, SettersReplaceValuesWhole) {
    DocumentContext::SetHostName("HOST1");
    DocumentContext::SetIpAddresses({"10.0.0.1", "::1"});
    DocumentContext::SetProcessId(-3);
    DocumentContext::SetAppliedPolicy("id", "name", "success", "3", "v7");
    DocumentContext::SetGlobalArtifacts("1.0", {{"b", "22"}, {"a", "11"}});
    DocumentContext::StampUpdateTick();

    EXPECT_EQ(DocumentContext::GetHostName(), "HOST1");
    EXPECT_EQ(DocumentContext::GetIpAddresses(), (std::vector<std::string>{"10.0.0.1", "::1"}));
    EXPECT_EQ(DocumentContext::GetProcessId(), -3);
    EXPECT_NE(DocumentContext::GetUpdateTick(), 0u);
    const AppliedPolicy policy = DocumentContext::GetAppliedPolicy();
    EXPECT_EQ(policy.status, "success");
    EXPECT_EQ(policy.gardelinPolicyVersion, "3");
    std::string version;
    std::map<std::string, std::string> identifiers;
    DocumentContext::GetGlobalArtifacts(&version, &identifiers);
    EXPECT_EQ(version, "1.0");
    EXPECT_EQ(identifiers.begin()->first, "a");
    DocumentContext::GetUserArtifacts(&version, &identifiers);
    EXPECT_EQ(version, "");
    EXPECT_TRUE(identifiers.empty());

    DocumentContext::SetIpAddresses({});
    EXPECT_TRUE(DocumentContext::GetIpAddresses().empty());
}

TEST_F(DocumentContextTest, DataStreamFillsOnlyWhatTheTableLists) {
    DocumentContext::SetDataStreams({{2, "logs"}}, {{3, "gardelin.events.library"}}, {{2, "default"}});
    std::string type, dataset = "caller", nameSpace;
    DocumentContext::GetDataStream(2, &type, &dataset, &nameSpace);
    EXPECT_EQ(type, "logs");
    EXPECT_EQ(dataset, "caller");
    EXPECT_EQ(nameSpace, "default");
}

TEST_F(DocumentContextTest, ReaderKeepsItsSnapshotUntilItReleasesIt) {
    DocumentContext::SetDataStreams({{1, "old"}}, {}, {});
    SharedHandle<DataStreamTable> held = DocumentContext::GetDataStreamTable();
    DocumentContext::SetDataStreams({{1, "new"}}, {}, {});

    EXPECT_EQ(held->types.at(1), "old");
    // The store dropped the old table: this reader is its last holder.
    EXPECT_EQ(held.UseCount(), 1);
    std::string type;
    DocumentContext::GetDataStream(1, &type, nullptr, nullptr);
    EXPECT_EQ(type, "new");
}

TEST_F(DocumentContextTest, ConcurrentSequenceNumbersAreDistinctAndDense) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 1000;
    std::vector<std::vector<int64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < kPerThread; ++i) seen[t].push_back(DocumentContext::NextSequence());
        });
    }
    for (auto& thread : threads) thread.join();

    std::set<int64_t> all;
    for (const auto& numbers : seen) {
        // Each thread sees its own numbers strictly increasing.
        for (size_t i = 1; i < numbers.size(); ++i) EXPECT_LT(numbers[i - 1], numbers[i]);
        all.insert(numbers.begin(), numbers.end());
    }
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), kThreads * kPerThread);
}

TEST_F(DocumentContextTest, SequenceStaysPositiveBeyondThirtyTwoBits) {
    EXPECT_EQ(DocumentContext::NextSequence(), 1);
    DocumentContext::SetSequenceForTesting(std::numeric_limits<int32_t>::max());
    EXPECT_EQ(DocumentContext::NextSequence(), int64_t{2147483648});
    EXPECT_EQ(DocumentContext::NextSequence(), int64_t{2147483649});
}

TEST_F(DocumentContextTest, AppliedPolicyIsNeverReadTorn) {
    std::atomic<bool> stop{false};
    std::thread writer([&stop] {
        for (int i = 0; !stop.load(); ++i) {
            if (i % 2 == 0) {
                DocumentContext::SetAppliedPolicy("A", "A", "A", "A", "A");
            } else {
                DocumentContext::SetAppliedPolicy("B", "B", "B", "B", "B");
            }
        }
    });
    for (int i = 0; i < 20000; ++i) {
        std::string id, name, status, gpv, version;
        DocumentContext::GetAppliedPolicy(&id, &name, &status, &gpv, &version);
        ASSERT_TRUE(id == name && name == status && status == gpv && gpv == version) << id << name << version;
    }
    stop = true;
    writer.join();
}

}  // namespace
}  // namespace gardelin
