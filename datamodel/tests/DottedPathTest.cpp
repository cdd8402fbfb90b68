// Dotted-path access: the path grammar, the statuses of every way a walk can fail, which
// failures are logged, and views handed out through a path.
#include <gtest/gtest.h>

#include <string>

#include "datamodel/Map.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using testing::LogCapture;

constexpr char kFailureLine[] = "CorvaneTelemetry:";

class DottedPathTest : public ::testing::Test {
protected:
    // {"a": {"b": [{"c": 1}, {"c": "x"}], "n": 5, "": {"e": "empty key"}, "a[]": "lit",
    //        "a]b[": "lit2", "list": ["p", "q"]},
    //  "inputs": [{"policy": {"windows": {"malware": {"mode": "prevent"}}}}]}
    void SetUp() override {
        Map a;
        Map first;
        ASSERT_EQ(first.SetU64("c", 1), Status::Success);
        Map second;
        ASSERT_EQ(second.SetString("c", "x"), Status::Success);
        ASSERT_EQ(a.AppendMap("b", first), Status::Success);
        ASSERT_EQ(a.AppendMap("b", second), Status::Success);
        ASSERT_EQ(a.SetU64("n", 5), Status::Success);
        Map emptyKey;
        ASSERT_EQ(emptyKey.SetString("e", "empty key"), Status::Success);
        ASSERT_EQ(a.SetMap("", emptyKey), Status::Success);
        ASSERT_EQ(a.SetString("a[]", "lit"), Status::Success);
        ASSERT_EQ(a.SetString("a]b[", "lit2"), Status::Success);
        ASSERT_EQ(a.AppendString("list", "p"), Status::Success);
        ASSERT_EQ(a.AppendString("list", "q"), Status::Success);
        ASSERT_EQ(tree.SetMap("a", a), Status::Success);

        Map mode;
        ASSERT_EQ(mode.SetString("mode", "prevent"), Status::Success);
        Map windows;
        ASSERT_EQ(windows.SetMap("malware", mode), Status::Success);
        Map policy;
        ASSERT_EQ(policy.SetMap("windows", windows), Status::Success);
        Map input;
        ASSERT_EQ(input.SetMap("policy", policy), Status::Success);
        ASSERT_EQ(tree.AppendMap("inputs", input), Status::Success);
    }

    Map tree;
};

TEST_F(DottedPathTest, ReadsTextAtPaths) {
    const struct {
        const char* path;
        const char* text;
    } cases[] = {
        {"a.b[1].c", "x"},     {"a.b[0].c", "1"},
        {"a.n", "5"},          {"a.list[1]", "q"},
        {"a..e", "empty key"}, {"a.a[]", "lit"},
        {"a.a]b[", "lit2"},    {"inputs[0].policy.windows.malware.mode", "prevent"},
    };
    for (const auto& c : cases) {
        std::string out = "unchanged";
        EXPECT_EQ(Map::GetStringByPath(tree, c.path, &out), Status::Success) << c.path;
        EXPECT_EQ(out, c.text) << c.path;
    }
}

TEST_F(DottedPathTest, FailuresKeepTheOutputAndAreLoggedOnce) {
    const struct {
        const char* path;
        Status status;
        size_t ownLines;  // lines logged under CorvaneTelemetry
    } cases[] = {
        {"x.b", Status::NotFound, 0},   // absent on the way: quiet
        {"a.zz", Status::NotFound, 1},  // absent at the end: logged
        {"a.b[2].c", Status::OutOfRange, 0},
        {"a.b[1].d", Status::NotFound, 1},
        {"a.list[5]", Status::OutOfRange, 1},
        {"a.", Status::InvalidParameter, 1},
        {"x.", Status::NotFound, 0},  // the lookup fails before the trailing dot is seen
        {"a..b", Status::NotFound, 1},
        {"[0].x", Status::InvalidParameter, 1},
        {"a[0]x.y", Status::InvalidParameter, 1},
        {"a.b[0]]", Status::InvalidParameter, 1},
        {"a[x].y", Status::InvalidInput, 1},
        {"a.b[01].c", Status::InvalidInput, 1},
        {"a.b[4294967296].c", Status::Overflow, 1},
        {"a.n.x", Status::InvalidType, 0},  // logged by the Map, not by the walk
        {"a.b", Status::InvalidType, 1},    // a Vector has no text
        {"", Status::NotFound, 1},
    };
    for (const auto& c : cases) {
        LogCapture log;
        std::string out = "unchanged";
        EXPECT_EQ(Map::GetStringByPath(tree, c.path, &out), c.status) << c.path;
        EXPECT_EQ(out, "unchanged") << c.path;
        EXPECT_EQ(log.Count(kFailureLine), c.ownLines) << c.path;
    }
}

TEST_F(DottedPathTest, MapByPathIsAViewIntoTheTree) {
    Map view;
    ASSERT_EQ(view.SetU64("old", 1), Status::Success);
    ASSERT_EQ(Map::GetMapByPath(tree, "inputs[0].policy.windows", &view), Status::Success);
    EXPECT_TRUE(view.HasKey("malware"));
    ASSERT_EQ(view.SetString("added", "yes"), Status::Success);
    std::string out;
    ASSERT_EQ(Map::GetStringByPath(tree, "inputs[0].policy.windows.added", &out), Status::Success);
    EXPECT_EQ(out, "yes");

    ASSERT_EQ(Map::GetMapByPath(tree, "a.b[1]", &view), Status::Success);
    ASSERT_EQ(view.SetU64("c", 7), Status::Success);
    ASSERT_EQ(Map::GetStringByPath(tree, "a.b[1].c", &out), Status::Success);
    EXPECT_EQ(out, "7");

    // Failures leave the output as it was; a value of another class is -9 (InvalidType).
    EXPECT_EQ(Map::GetMapByPath(tree, "a.n", &view), Status::InvalidType);
    EXPECT_EQ(Map::GetMapByPath(tree, "a.missing", &view), Status::NotFound);
    EXPECT_EQ(view.Size(), 1u);

    // The output may be the map the walk starts from.
    Map self;
    ASSERT_EQ(self.ShareFrom(tree), Status::Success);
    ASSERT_EQ(Map::GetMapByPath(self, "a.b[0]", &self), Status::Success);
    ASSERT_EQ(Map::GetStringByPath(self, "c", &out), Status::Success);
    EXPECT_EQ(out, "1");
}

TEST_F(DottedPathTest, OverlongPathsAreRefused) {
    // A chain of 300 nested maps under "k": the walk stops at its component limit.
    Map root;
    {
        Map innermost;
        ASSERT_EQ(innermost.SetString("k", "end"), Status::Success);
        for (int i = 0; i < 299; ++i) {
            Map outer;
            ASSERT_EQ(outer.SetMap("k", innermost), Status::Success);
            innermost.MoveFrom(outer);
        }
        root.MoveFrom(innermost);
    }
    std::string path = "k";
    for (int i = 0; i < 255; ++i) path += ".k";
    std::string out;
    // 256 components are walked...
    EXPECT_EQ(Map::GetStringByPath(root, path, &out), Status::InvalidType);
    // ...257 are not.
    EXPECT_EQ(Map::GetStringByPath(root, path + ".k", &out), Status::InvalidParameter);
    std::string huge(100000, '.');
    EXPECT_EQ(Map::GetStringByPath(root, huge, &out), Status::NotFound);
}

TEST_F(DottedPathTest, ScalarReadersWalkLikeTheStringReader) {
    uint32_t number = 77;
    EXPECT_EQ(Map::GetU32ByPath(tree, "a.b[0].c", &number), Status::Success);
    EXPECT_EQ(number, 1u);
    // A value of another type leaves the output as it was.
    EXPECT_NE(Map::GetU32ByPath(tree, "a.b[1].c", &number), Status::Success);
    EXPECT_EQ(number, 1u);
    EXPECT_EQ(Map::GetU32ByPath(tree, "a.missing", &number), Status::NotFound);

    Unicode text;
    EXPECT_EQ(Map::GetUnicodeByPath(tree, "inputs[0].policy.windows.malware.mode", &text), Status::Success);
    EXPECT_EQ(text.GetUtf8(true), "prevent");
    EXPECT_EQ(Map::GetUnicodeByPath(tree, "a.list[1]", &text), Status::Success);
    EXPECT_EQ(text.GetUtf8(true), "q");

    Map flags;
    ASSERT_EQ(flags.SetBool("on", true), Status::Success);
    ASSERT_EQ(tree.SetMap("flags", flags), Status::Success);
    bool value = false;
    EXPECT_EQ(Map::GetBoolByPath(tree, "flags.on", &value), Status::Success);
    EXPECT_TRUE(value);
    EXPECT_EQ(Map::GetBoolByPath(tree, "[0].on", &value), Status::InvalidParameter);
    EXPECT_EQ(Map::GetBoolByPath(tree, "flags.on", nullptr), Status::InvalidParameter);
}

}  // namespace
}  // namespace gardelin
