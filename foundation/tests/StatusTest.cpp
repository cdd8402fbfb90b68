#include "foundation/Status.h"

#include <gtest/gtest.h>

#include <cstring>

namespace gardelin {
namespace {

TEST(Status, NamesSpotChecks) {
    struct Case {
        int32_t value;
        const char* text;
    } cases[] = {
        {0, "Success"},
        {161, "All requested updates are ignored since higher versions are already tracked"},
        {-1, "Undefined error"},
        {-7, "Not found"},
        {-103, "Failed to generate an id"},
        {-153, "Policy recieved with an older generation_number than the one currently applied"},
        {-170, "Coverting string to IPv4 address failed"},
        {-243, "Shutting Down"},
        {-247, "Cannot upgrade from protected to unprotected"},
        {-10000, "Warning"},
        {-10002, "Model blacklist not found"},
    };
    for (const auto& c : cases) EXPECT_STREQ(Status::ToString(c.value), c.text) << c.value;
}

TEST(Status, ValuesWithoutRowAreUnknown) {
    for (int32_t v : {1, 160, 162, -104, -136, -161, -248, -9999, -10003, INT32_MIN, INT32_MAX}) {
        EXPECT_STREQ(Status::ToString(v), "Unknown error") << v;
    }
    // The same static text every time.
    EXPECT_EQ(Status::ToString(-7), Status::ToString(-7));
}

TEST(Status, WarningAndOutcome) {
    EXPECT_FALSE(Status::IsWarning(-9999));
    EXPECT_TRUE(Status::IsWarning(-10000));
    EXPECT_TRUE(Status::IsWarning(-10003));
    EXPECT_FALSE(Status::IsWarning(161));
    EXPECT_FALSE(Status::IsWarning(0));
    EXPECT_EQ(Status::Classify(0), Status::Outcome::Success);
    EXPECT_EQ(Status::Classify(-10001), Status::Outcome::Warning);
    EXPECT_EQ(Status::Classify(161), Status::Outcome::Failure);
    EXPECT_EQ(Status::Classify(-2), Status::Outcome::Failure);
}

TEST(Status, ConvertsLikeAnInt) {
    Status s = Status::NotFound;
    EXPECT_EQ(s, -7);
    EXPECT_TRUE(s < 0);
    int32_t raw = s;
    EXPECT_EQ(raw, Status::NotFound);
}

}  // namespace
}  // namespace gardelin
