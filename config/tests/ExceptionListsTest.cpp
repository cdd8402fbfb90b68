#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/ExceptionLists.h"
#include "config/tests/ConfigTestSupport.h"
#include "datamodel/Map.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/Wait.h"

namespace gardelin {
namespace {

using testing::LogCapture;

Map Parse(const std::string& json) {
    return testing::ParseJson(json);
}

SharedHandle<Map> Document(const std::string& json) {
    SharedHandle<Map> map = Map::Create().Cast<Map>();
    EXPECT_EQ(map->FromJson(json), Status::Success) << json;
    return map;
}

// A list with one filter: the field equals the value.
SharedHandle<Map> ListOf(const std::string& field, const std::string& value) {
    return Document(R"({"entries":[{"type":"simple","entries":[{"field":")" + field +
                    R"(","type":"exact","operator":"included","value":")" + value + R"("}]}]})");
}

// A list whose every filter is rejected.
SharedHandle<Map> RejectedList() {
    return Document(R"({"entries":[{"type":"complex","entries":[]},{"type":"simple"}]})");
}

class ListsTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset() {
        Allowlist::ClearExceptionLists(true, true);
        Trust::ClearTrustLists(true, true);
        Trust::SetUserTrustChecksDisabled(false);
    }
};

using ExceptionListsTest = ListsTest;
using TrustListsTest = ListsTest;

TEST_F(ExceptionListsTest, WhichListMatched) {
    ASSERT_EQ(Allowlist::SetExceptionLists(ListOf("rule", "both"), ListOf("rule", "both")), Status::Success);
    int which = -1;
    LogCapture capture;
    EXPECT_TRUE(Allowlist::MatchesException(Parse(R"({"rule":"both"})"), &which));
    EXPECT_EQ(which, 1);
    EXPECT_TRUE(capture.Contains(R"(Alert matches an exception {"rule":"both"})"));

    ASSERT_EQ(Allowlist::SetExceptionLists(nullptr, ListOf("rule", "global")), Status::Success);
    capture.Clear();
    EXPECT_TRUE(Allowlist::MatchesException(Parse(R"({"rule":"global"})"), &which));
    EXPECT_EQ(which, 2);
    EXPECT_FALSE(capture.Contains("Alert matches an exception"));

    // Only the global list was given: the user list kept its filter.
    EXPECT_TRUE(Allowlist::MatchesException(Parse(R"({"rule":"both"})"), &which));
    EXPECT_EQ(which, 1);

    EXPECT_FALSE(Allowlist::MatchesException(Parse(R"({"rule":"none"})"), &which));
    EXPECT_EQ(which, 0);
    EXPECT_FALSE(Allowlist::MatchesException(Parse(R"({"rule":"none"})")));
}

TEST_F(ExceptionListsTest, SetLogsAndReportsFailures) {
    EXPECT_EQ(Allowlist::SetExceptionLists(nullptr, nullptr), Status::UnexpectedFailure);

    LogCapture capture;
    EXPECT_EQ(Allowlist::SetExceptionLists(ListOf("rule", "x"), nullptr), Status::Success);
    EXPECT_TRUE(capture.Contains("Setting user exception list"));
    EXPECT_TRUE(capture.Contains("Set user exception list (Success)"));

    // A global document without "entries": its failure is the result, the list is empty.
    ASSERT_EQ(Allowlist::SetExceptionLists(nullptr, ListOf("rule", "g")), Status::Success);
    const Status status = Allowlist::SetExceptionLists(nullptr, Document(R"({"other":1})"));
    EXPECT_NE(status, Status::Success);
    EXPECT_TRUE(capture.Contains("Setting global exeception list"));
    EXPECT_TRUE(
        capture.Contains(std::string("Set global exeception list (") + Status::ToString(status) + ")"));
    int which = 0;
    EXPECT_FALSE(Allowlist::MatchesException(Parse(R"({"rule":"g"})"), &which));
    EXPECT_TRUE(Allowlist::MatchesException(Parse(R"({"rule":"x"})"), &which));
    EXPECT_EQ(which, 1);
}

TEST_F(TrustListsTest, DisabledChecksAffectOnlyIsTrusted) {
    ASSERT_EQ(Trust::SetTrustLists(nullptr, ListOf("process.name", "tool.exe")), Status::Success);
    const Map process = Parse(R"({"process":{"name":"tool.exe"}})");
    EXPECT_TRUE(Trust::HasTrustLists());
    EXPECT_TRUE(Trust::IsTrusted(process));

    Trust::SetUserTrustChecksDisabled(true);
    EXPECT_FALSE(Trust::IsTrusted(process));
    EXPECT_TRUE(Trust::MatchesTrustList(process));

    Trust::SetUserTrustChecksDisabled(false);
    EXPECT_TRUE(Trust::IsTrusted(process));
    EXPECT_FALSE(Trust::IsTrusted(Parse(R"({"process":{"name":"other.exe"}})")));
}

TEST_F(TrustListsTest, HasTrustLists) {
    EXPECT_FALSE(Trust::HasTrustLists());
    EXPECT_EQ(Trust::SetTrustLists(nullptr, nullptr), Status::UnexpectedFailure);

    ASSERT_EQ(Trust::SetTrustLists(ListOf("a", "1"), ListOf("a", "2")), Status::Success);
    EXPECT_TRUE(Trust::HasTrustLists());
    Trust::ClearTrustLists(true, false);
    EXPECT_TRUE(Trust::HasTrustLists());
    EXPECT_FALSE(Trust::MatchesTrustList(Parse(R"({"a":"1"})")));
    EXPECT_TRUE(Trust::MatchesTrustList(Parse(R"({"a":"2"})")));
    Trust::ClearTrustLists(true, true);
    EXPECT_FALSE(Trust::HasTrustLists());

    EXPECT_EQ(Trust::SetTrustLists(RejectedList(), RejectedList()), Status::Success);
    EXPECT_FALSE(Trust::HasTrustLists());

    // The global list's failure is the result; the user list still loads.
    EXPECT_NE(Trust::SetTrustLists(ListOf("a", "1"), Document("{}")), Status::Success);
    EXPECT_TRUE(Trust::HasTrustLists());
    EXPECT_TRUE(Trust::IsTrusted(Parse(R"({"a":"1"})")));
}

TEST_F(TrustListsTest, CategoriesRestrictTrust) {
    ASSERT_EQ(Trust::SetTrustLists(Document(R"({"entries":[{"type":"simple","entries":[
        {"field":"process.executable","type":"exact_caseless","operator":"included","value":"c:\\tools\\a.exe"},
        {"field":"event.category","type":"exact","operator":"included","value":["file","network"]}]}]})"),
                                   nullptr),
              Status::Success);
    auto process = [](const char* category) {
        return Parse(
            std::string(R"({"process":{"executable":"C:\\Tools\\A.exe"},"event":{"category":["process",")") +
            category + R"("]}})");
    };
    EXPECT_TRUE(Trust::IsTrusted(process("file")));
    EXPECT_TRUE(Trust::IsTrusted(process("network")));
    EXPECT_FALSE(Trust::IsTrusted(process("registry")));
}

// Matching threads while another thread reloads: a test never sees a half-loaded list.
TEST_F(TrustListsTest, ConcurrentMatchingAndReloading) {
    // Both versions of each list match `hit`; neither matches `miss`.
    const std::vector<SharedHandle<Map>> versions = {
        Document(R"({"entries":[{"type":"simple","entries":[{"field":"k","type":"exact","operator":"included",
            "value":["hit","a"]}]},{"type":"simple","entries":[{"field":"z","type":"exact","operator":"included",
            "value":"1"}]}]})"),
        Document(R"({"entries":[{"type":"simple","entries":[{"field":"z","type":"exact","operator":"included",
            "value":"2"}]},{"type":"simple","entries":[{"field":"k","type":"exact_caseless","operator":"included",
            "value":["b","HIT"]}]}]})"),
    };
    ASSERT_EQ(Trust::SetTrustLists(versions[0], versions[1]), Status::Success);
    ASSERT_EQ(Allowlist::SetExceptionLists(versions[1], versions[0]), Status::Success);

    const Map hit = Parse(R"({"k":"hit","z":"3"})");
    const Map miss = Parse(R"({"k":"other","z":"3"})");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<long> tests{0};
    std::vector<std::thread> matchers;
    for (int thread = 0; thread < 4; ++thread) {
        matchers.emplace_back([&] {
            while (!stop.load()) {
                int which = 0;
                if (!Trust::IsTrusted(hit) || !Trust::HasTrustLists()) ++wrong;
                if (Trust::MatchesTrustList(miss)) ++wrong;
                if (!Allowlist::MatchesException(hit, &which) || which == 0) ++wrong;
                if (Allowlist::MatchesException(miss)) ++wrong;
                ++tests;
            }
        });
    }
    std::atomic<size_t> reloads{0};
    std::thread loader([&] {
        for (size_t round = 0; !stop.load(); ++round) {
            const SharedHandle<Map>& first = versions[round % 2];
            const SharedHandle<Map>& second = versions[(round + 1) % 2];
            EXPECT_EQ(Trust::SetTrustLists(first, second), Status::Success);
            EXPECT_EQ(Allowlist::SetExceptionLists(second, first), Status::Success);
            ++reloads;
        }
    });
    // Enough matching across enough reloads to meet a half-loaded list if there were one.
    // The bar is modest and the limit generous: under the sanitizers on a loaded machine a
    // reload costs milliseconds and the four matchers compete with the loader for cores.
    EXPECT_TRUE(testing::Eventually([&] { return tests.load() >= 1000 && reloads.load() >= 100; },
                                    std::chrono::seconds(60)))
        << tests.load() << " matches, " << reloads.load() << " reloads";
    stop.store(true);
    loader.join();
    for (std::thread& matcher : matchers) matcher.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(tests.load(), 0);
}

}  // namespace
}  // namespace gardelin
