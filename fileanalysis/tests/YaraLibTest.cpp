// The YARA engine: its hits against the `yara` command (the same libyara) as the oracle,
// the caps on what one hit keeps, the rule-set lifecycle and its two flags, time-outs, and
// concurrent scans.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fileanalysis/YaraLib.h"
#include "fileanalysis/testing/ProgramOutput.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "platform/Clock.h"

namespace gardelin {
namespace {

using Hits = std::vector<SharedHandle<YaraHit>>;

constexpr char kYaraProgram[] = "/usr/bin/yara";

const uint8_t* Bytes(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

class YaraLibTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(yara_.Initialize(), Status::Success); }

    Status Scan(const std::string& data, const std::string& identifier, Hits* hits, bool fastMode = false,
                uint32_t timeoutMs = 0) {
        return yara_.ScanBuffer(Bytes(data), data.size(), identifier, timeoutMs, fastMode, hits);
    }

    YaraLib yara_;
};

// One rule of the CLI's "-s -g" output: its tags and its string lines "0x<offset>:<id>: <data>".
struct CliRule {
    std::vector<std::string> tags;
    std::vector<std::string> strings;
};

std::map<std::string, CliRule> RunCli(const std::string& rulesPath, const std::string& dataPath) {
    std::map<std::string, CliRule> rules;
    const testing::ProgramOutput run = testing::RunProgram({kYaraProgram, "-s", "-g", rulesPath, dataPath});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::istringstream lines(run.output);
    std::string line;
    CliRule* current = nullptr;
    while (std::getline(lines, line)) {
        if (line.rfind("0x", 0) == 0) {
            if (current != nullptr) current->strings.push_back(line);
            continue;
        }
        // "name [tag1,tag2] path"
        const size_t open = line.find(" [");
        const size_t close = line.find("] ", open);
        if (open == std::string::npos || close == std::string::npos) continue;
        current = &rules[line.substr(0, open)];
        std::istringstream tags(line.substr(open + 2, close - open - 2));
        std::string tag;
        while (std::getline(tags, tag, ',')) current->tags.push_back(tag);
    }
    return rules;
}

// Our string match as the CLI prints it: hex strings ("$h...") as spaced upper-case hex.
std::string CliLine(const YaraStringMatch& match) {
    std::ostringstream text;
    text << "0x" << std::hex << match.offset << ":" << match.identifier << ": ";
    if (match.identifier.rfind("$h", 0) == 0) {
        char byte[4];
        for (size_t i = 0; i < match.data.size(); ++i) {
            std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned>(static_cast<uint8_t>(match.data[i])));
            text << (i == 0 ? "" : " ") << byte;
        }
    } else {
        text << match.data;
    }
    return text.str();
}

TEST_F(YaraLibTest, HitsEqualTheYaraCommandsRulesTagsAndStrings) {
    const std::string rules = R"(
rule text_twice : malware beta { strings: $a = "needle" condition: #a == 2 }
rule hex_and_regex : alpha gamma { strings: $h = { 00 FF 41 } $r = /ha+y/ condition: $h and $r }
rule beta_first : beta omega { strings: $b = "stack" condition: $b }
rule untagged { strings: $a = "needle" $c = "hay" condition: any of them }
rule condition_only { condition: filesize > 10 }
rule never { strings: $z = "absent" condition: $z }
)";
    static constexpr char kMixed[] = "hay needle haaay \x00\xff\x41 stack needle";
    const std::vector<std::string> buffers = {
        std::string(kMixed, sizeof kMixed - 1),
        "a short needle",
        "nothing to see in this buffer at all",
    };
    testing::TempDir temp("yara-oracle");
    const std::string rulesPath = temp / "rules.yar";
    std::ofstream(rulesPath) << rules;
    ASSERT_EQ(yara_.AddRules(rules.c_str(), "oracle", "oracle-set"), Status::Success);
    for (size_t i = 0; i < buffers.size(); ++i) {
        const std::string dataPath = temp / ("data" + std::to_string(i));
        std::ofstream(dataPath, std::ios::binary) << buffers[i];
        const std::map<std::string, CliRule> expected = RunCli(rulesPath, dataPath);
        ASSERT_FALSE(expected.empty()) << "buffer " << i;

        Hits hits;
        ASSERT_EQ(Scan(buffers[i], "oracle", &hits), Status::Success);
        std::map<std::string, SharedHandle<YaraHit>> ours;
        for (const SharedHandle<YaraHit>& hit : hits) ours[hit->ruleIdentifier] = hit;
        ASSERT_EQ(ours.size(), expected.size()) << "buffer " << i;
        for (const auto& [rule, cli] : expected) {
            ASSERT_TRUE(ours.count(rule)) << rule;
            const YaraHit& hit = *ours[rule];
            // The tag: "beta" when present, else the last one.
            std::string tag = cli.tags.empty() ? "" : cli.tags.back();
            for (const std::string& t : cli.tags) {
                if (t == "beta") tag = t;
            }
            EXPECT_EQ(hit.tag, tag) << rule;
            EXPECT_EQ(hit.ruleSetName, "oracle-set");
            EXPECT_EQ(hit.ruleSetIdentifier, "oracle");
            EXPECT_EQ(hit.scanId, hits.front()->scanId);
            std::vector<std::string> lines;
            for (const auto& match : hit.matches) lines.push_back(CliLine(*match));
            EXPECT_EQ(lines, cli.strings) << rule << " in buffer " << i;
        }
    }
}

TEST_F(YaraLibTest, KeepsThirtyMatchesPerStringAndTheFirst512BytesOfEach) {
    std::string pattern;
    for (int i = 0; i < 200; ++i) pattern += "0123456789";  // 2,000 bytes
    const std::string rules = "rule many { strings: $a = \"xyz\" condition: $a }\n"
                              "rule long { strings: $l = \"" + pattern + "\" condition: $l }\n";
    ASSERT_EQ(yara_.AddRules(rules.c_str(), "caps", "caps"), Status::Success);
    std::string data;
    for (int i = 0; i < 100; ++i) data += "--xyz";
    data += pattern;

    Hits hits;
    ASSERT_EQ(Scan(data, "caps", &hits), Status::Success);
    ASSERT_EQ(hits.size(), 2u);
    for (const SharedHandle<YaraHit>& hit : hits) {
        if (hit->ruleIdentifier == "many") {
            ASSERT_EQ(hit->matches.size(), 30u);
            for (size_t i = 0; i < 30; ++i) {
                EXPECT_EQ(hit->matches[i]->offset, 5 * i + 2);
                EXPECT_EQ(hit->matches[i]->data, "xyz");
                EXPECT_EQ(hit->matches[i]->dataLength, 3u);
                EXPECT_EQ(hit->matches[i]->identifier, "$a");
            }
        } else {
            ASSERT_EQ(hit->matches.size(), 1u);
            EXPECT_EQ(hit->matches[0]->offset, 500u);
            EXPECT_EQ(hit->matches[0]->dataLength, 512u);
            EXPECT_EQ(hit->matches[0]->data, pattern.substr(0, 512));
        }
    }
    // Fast mode stops looking for a string once it has matched.
    Hits fast;
    ASSERT_EQ(Scan(data, "caps", &fast, true), Status::Success);
    for (const SharedHandle<YaraHit>& hit : fast) EXPECT_LT(hit->matches.size(), 30u) << hit->ruleIdentifier;
}

TEST_F(YaraLibTest, AStringPastLibyarasMatchLimitDoesNotEndTheScan) {
    // libyara stops recording a string after a million matches; the scan goes on and the
    // rule still matches on what was kept.
    ASSERT_EQ(yara_.AddRules("rule noisy { strings: $a = \"AB\" condition: #a > 10 }", "noisy", "noisy"),
              Status::Success);
    std::string data;
    for (int i = 0; i < 1000100; ++i) data += "AB";
    Hits hits;
    // A million matches take a while under the sanitizers on a loaded machine: no time-out
    // should decide this test.
    ASSERT_EQ(Scan(data, "noisy", &hits, false, 60000), Status::Success);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]->matches.size(), 30u);
}

TEST_F(YaraLibTest, ReplacingAndRemovingSets) {
    const std::string data = "first second";
    Hits hits;
    ASSERT_EQ(yara_.AddRules("rule one { strings: $a = \"first\" condition: $a }", "set", "v1"), Status::Success);
    EXPECT_TRUE(yara_.IsReady());
    {
        testing::LogCapture log;
        ASSERT_EQ(yara_.AddRules("rule two { strings: $a = \"second\" condition: $a }", "set", "v2"),
                  Status::Success);
        EXPECT_TRUE(log.Contains("Rules identifier [set] already found, removing it"));
    }
    ASSERT_EQ(Scan(data, "set", &hits), Status::Success);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]->ruleIdentifier, "two");
    EXPECT_EQ(hits[0]->ruleSetName, "v2");

    // A source that does not compile leaves the set in force.
    EXPECT_EQ(yara_.AddRules("rule broken { condition: nonsense }", "set", "v3"), Status::ExternalFailure);
    hits.clear();
    ASSERT_EQ(Scan(data, "set", &hits), Status::Success);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]->ruleSetName, "v2");

    // A scan without hits leaves the output alone.
    hits.clear();
    ASSERT_EQ(Scan("nothing here", "set", &hits), Status::Success);
    EXPECT_TRUE(hits.empty());

    EXPECT_EQ(Scan(data, "other", &hits), Status::NotFound);
    EXPECT_EQ(yara_.RemoveRules("other"), Status::NotFound);
    EXPECT_EQ(yara_.RemoveRules(""), Status::InvalidInput);
    ASSERT_EQ(yara_.RemoveRules("set"), Status::Success);
    EXPECT_FALSE(yara_.IsReady());
    EXPECT_EQ(Scan(data, "set", &hits), Status::InvalidState);
    // The library stays initialised: new rules need no second Initialize.
    ASSERT_EQ(yara_.AddRules("rule one { strings: $a = \"first\" condition: $a }", "set", "v4"), Status::Success);
    EXPECT_EQ(Scan(data, "set", &hits), Status::Success);

    // Destroying every set's rules keeps the sets, without rules: scans fail with
    // -4 (InvalidState).
    yara_.DestroyAllRules();
    EXPECT_FALSE(yara_.IsReady());
    EXPECT_EQ(Scan(data, "set", &hits), Status::InvalidState);
    ASSERT_EQ(yara_.AddRules("rule x { condition: true }", "another", "x"), Status::Success);
    EXPECT_EQ(Scan(data, "set", &hits), Status::InvalidState);
    EXPECT_EQ(Scan(data, "another", &hits), Status::Success);
}

TEST(YaraLibStateTest, NothingWorksBeforeInitializeAndArgumentsAreChecked) {
    YaraLib yara;
    Hits hits;
    const std::string data = "data";
    testing::LogCapture log;
    EXPECT_EQ(yara.AddRules("rule x { condition: true }", "set", "name"), Status::InvalidState);
    EXPECT_EQ(yara.ScanBuffer(Bytes(data), data.size(), "set", 0, false, &hits), Status::InvalidState);
    ASSERT_EQ(yara.Initialize(), Status::Success);
    EXPECT_TRUE(log.Contains("Successfully initialized YARA plugin"));
    EXPECT_EQ(yara.Initialize(), Status::Success);
    EXPECT_FALSE(yara.IsReady());
    EXPECT_EQ(yara.ScanBuffer(Bytes(data), data.size(), "set", 0, false, &hits), Status::InvalidState);
    EXPECT_EQ(yara.AddRules(nullptr, "set", "name"), Status::InvalidParameter);
    EXPECT_EQ(yara.AddRules("rule x { condition: true }", "", "name"), Status::InvalidParameter);
    EXPECT_EQ(yara.AddRules("rule x { condition: true }", "set", ""), Status::InvalidParameter);
    ASSERT_EQ(yara.AddRules("rule x { condition: true }", "set", "name"), Status::Success);
    EXPECT_EQ(yara.ScanBuffer(nullptr, 4, "set", 0, false, &hits), Status::InvalidParameter);
    EXPECT_EQ(yara.ScanBuffer(Bytes(data), data.size(), "set", 0, false, &hits), Status::Success);
    EXPECT_EQ(hits.size(), 1u);
    yara.Shutdown();
    EXPECT_FALSE(yara.IsReady());
    EXPECT_EQ(yara.AddRules("rule x { condition: true }", "set", "name"), Status::InvalidState);
    EXPECT_EQ(yara.GetDefaultTimeout(), 750u);
}

TEST(YaraLibStateTest, TimeOutsAreWholeSecondsRoundedUpAndNeverZero) {
    const struct {
        uint32_t ms;
        int seconds;
    } cases[] = {{0, 1}, {1, 1}, {750, 1}, {1000, 1}, {1001, 2}, {5000, 5}, {UINT32_MAX, 4294968}};
    for (const auto& c : cases) EXPECT_EQ(YaraLib::TimeoutSeconds(c.ms), c.seconds) << c.ms;
}

TEST_F(YaraLibTest, ASlowRuleTimesOutWithoutHits) {
    ASSERT_EQ(yara_.AddRules(R"(
rule quick { strings: $a = "needle" condition: $a }
rule slow { condition: for all i in (0..filesize) : (for all j in (0..filesize) : (uint8(i) != uint8(j) or i >= 0)) }
)",
                             "slow", "slow"),
              Status::Success);
    std::string data = "needle" + std::string(20000, '\0');
    Hits hits;
    testing::LogCapture log;
    uint64_t elapsed = 0;
    EXPECT_EQ(yara_.ScanBufferTimed(Bytes(data), data.size(), "slow", 100, false, &hits, &elapsed), Status::Timeout);
    EXPECT_TRUE(hits.empty());
    EXPECT_GE(elapsed, 1000u);
    EXPECT_TRUE(log.Contains("Failed to scan file with YARA, return code: 26"));
    EXPECT_TRUE(log.Contains("(Timeout occurred)"));
}

int64_t g_fakeNow = 0;
int64_t FakeMonotonic() {
    // Each reading is 40 ms after the one before.
    g_fakeNow += 40'000'000;
    return g_fakeNow;
}

TEST_F(YaraLibTest, TimedScanMeasuresWithThePlatformClock) {
    ASSERT_EQ(yara_.AddRules("rule x { condition: true }", "set", "x"), Status::Success);
    Hits hits;
    uint64_t elapsed = 0;
    Platform::SetMonotonicClock(FakeMonotonic);
    const Status status = yara_.ScanBufferTimed(Bytes(std::string("data")), 4, "set", 0, false, &hits, &elapsed);
    Platform::SetMonotonicClock(nullptr);
    EXPECT_EQ(status, Status::Success);
    EXPECT_NEAR(static_cast<double>(elapsed), 40.0, 1.0);
    EXPECT_EQ(hits.size(), 1u);
}

TEST_F(YaraLibTest, ConcurrentScansGetOnlyTheirOwnHits) {
    ASSERT_EQ(yara_.AddRules(R"(
rule alpha { strings: $a = "alpha" condition: $a }
rule omega { strings: $o = "omega" condition: $o }
)",
                             "shared", "shared"),
              Status::Success);
    constexpr int kRounds = 200;
    auto worker = [this](std::string data, std::string rule, uint64_t offset, int* good) {
        std::set<std::string> scanIds;
        for (int round = 0; round < kRounds; ++round) {
            Hits hits;
            if (Scan(data, "shared", &hits) != Status::Success || hits.size() != 1) continue;
            const YaraHit& hit = *hits[0];
            if (hit.ruleIdentifier != rule || hit.matches.size() != 1 || hit.matches[0]->offset != offset) continue;
            if (!scanIds.insert(hit.scanId).second) continue;
            ++*good;
        }
    };
    int alphaGood = 0;
    int omegaGood = 0;
    std::thread alpha(worker, std::string(1000, '.') + "alpha", "alpha", 1000, &alphaGood);
    std::thread omega(worker, "omega" + std::string(3000, '-'), "omega", 0, &omegaGood);
    alpha.join();
    omega.join();
    EXPECT_EQ(alphaGood, kRounds);
    EXPECT_EQ(omegaGood, kRounds);
    // Every scan dropped its entry from the shared hit map.
    Hits left;
    testing::LogCapture log;
    EXPECT_EQ(yara_.TakeHits("no such scan", &left), Status::NotFound);
}

}  // namespace
}  // namespace gardelin
