#include <gtest/gtest.h>

#include <set>
#include <string>

#include "foundation/Uuid.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

TEST(Uuid, TextIsLowerCaseVersionFourLayout) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string text = "previous";
        ASSERT_EQ(Uuid::Generate(&text), Status::Success);
        ASSERT_EQ(text.size(), 36u);
        for (size_t p = 0; p < text.size(); ++p) {
            if (p == 8 || p == 13 || p == 18 || p == 23) {
                ASSERT_EQ(text[p], '-') << text;
            } else {
                ASSERT_TRUE((text[p] >= '0' && text[p] <= '9') || (text[p] >= 'a' && text[p] <= 'f')) << text;
            }
        }
        EXPECT_EQ(text[14], '4') << text;                                          // version
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;  // variant
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, NullOutputIsRefused) {
    testing::LogCapture capture;
    EXPECT_EQ(Uuid::Generate(nullptr), Status::InvalidParameter);
    EXPECT_TRUE(capture.Contains("Uuid:"));
}

}  // namespace
}  // namespace gardelin
