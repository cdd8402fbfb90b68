#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "datamodel/Map.h"
#include "foundation/Buffer.h"
#include "foundation/Unicode.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using testing::LogCapture;

constexpr double kTwoTo53 = 9007199254740992.0;

TEST(ValueConversions, IntegersRefuseWhatWouldLoseInformation) {
    LogCapture log;
    int64_t s = 0;
    uint64_t u = 0;
    EXPECT_EQ(U64::Create(1ULL << 63)->GetS64(&s), Status::InvalidType);
    EXPECT_TRUE(log.Contains("U64:"));
    EXPECT_EQ(U64::Create((1ULL << 63) - 1)->GetS64(&s), Status::Success);
    EXPECT_EQ(s, INT64_MAX);
    EXPECT_EQ(S64::Create(-1)->GetU64(&u), Status::InvalidType);
    EXPECT_TRUE(log.Contains("S64:"));
    EXPECT_EQ(S64::Create(7)->GetU64(&u), Status::Success);
    EXPECT_EQ(u, 7u);
    double d = 0;
    EXPECT_EQ(U64::Create(UINT64_MAX)->GetDouble(&d), Status::Success);
    EXPECT_EQ(d, 18446744073709551616.0);
    // The output is untouched on failure.
    s = 42;
    EXPECT_EQ(U64::Create(UINT64_MAX)->GetS64(&s), Status::InvalidType);
    EXPECT_EQ(s, 42);
}

TEST(ValueConversions, DoubleToIntegerIsExactAndRangeChecked) {
    struct Case {
        double value;
        bool u64Ok;
        uint64_t u64;
        bool s64Ok;
        int64_t s64;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {3.0, true, 3, true, 3},
        {-0.0, true, 0, true, 0},
        {3.5, false, 0, false, 0},
        {-1.0, false, 0, true, -1},
        {1e19, true, 10000000000000000000ULL, false, 0},
        {18446744073709551616.0, false, 0, false, 0},  // 2^64: out of range, never cast
        {-9223372036854775808.0, false, 0, true, INT64_MIN},
        {9223372036854775808.0, true, 1ULL << 63, false, 0},
        {nan, false, 0, false, 0},
        {inf, false, 0, false, 0},
        {-inf, false, 0, false, 0},
        {1e300, false, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto value = Double::Create(c.value);
        uint64_t u = 99;
        int64_t s = 99;
        EXPECT_EQ(value->GetU64(&u) == Status::Success, c.u64Ok);
        EXPECT_EQ(u, c.u64Ok ? c.u64 : 99u);
        EXPECT_EQ(value->GetS64(&s) == Status::Success, c.s64Ok);
        EXPECT_EQ(s, c.s64Ok ? c.s64 : 99);
    }
}

TEST(ValueConversions, StringNumbersAndBooleans) {
    struct Case {
        const char* text;
        bool u64Ok;
        uint64_t u64;
        bool s64Ok;
        int64_t s64;
        bool doubleOk;
        double d;
    };
    const Case cases[] = {
        {"12", true, 12, true, 12, true, 12.0},
        {"12.0", true, 12, true, 12, true, 12.0},
        {"1.2e1", true, 12, true, 12, true, 12.0},
        {"-1", false, 0, true, -1, true, -1.0},
        {"-0", true, 0, true, 0, true, -0.0},
        {"18446744073709551615", true, UINT64_MAX, false, 0, true, 18446744073709551616.0},
        {"12.5", false, 0, false, 0, true, 12.5},
        {"1e400", false, 0, false, 0, false, 0},
        {"012", false, 0, false, 0, false, 0},
        {" 12", false, 0, false, 0, false, 0},
        {"0x10", false, 0, false, 0, false, 0},
        {"1e", false, 0, false, 0, false, 0},
        {"abc", false, 0, false, 0, false, 0},
        {"", false, 0, false, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto value = String::CreateCopy(c.text);
        uint64_t u = 99;
        int64_t s = 99;
        double d = 99;
        EXPECT_EQ(value->GetU64(&u) == Status::Success, c.u64Ok);
        if (c.u64Ok) {
            EXPECT_EQ(u, c.u64);
        }
        EXPECT_EQ(value->GetS64(&s) == Status::Success, c.s64Ok);
        if (c.s64Ok) {
            EXPECT_EQ(s, c.s64);
        }
        EXPECT_EQ(value->GetDouble(&d) == Status::Success, c.doubleOk);
        if (c.doubleOk) {
            EXPECT_EQ(d, c.d);
        }
    }
    bool b = false;
    EXPECT_EQ(String::CreateCopy("true")->GetBool(&b), Status::Success);
    EXPECT_TRUE(b);
    EXPECT_EQ(String::CreateCopy("false")->GetBool(&b), Status::Success);
    EXPECT_FALSE(b);
    EXPECT_EQ(String::CreateCopy("TRUE")->GetBool(&b), Status::InvalidType);
    EXPECT_EQ(String::CreateCopy(" true")->GetBool(&b), Status::InvalidType);
}

TEST(ValueConversions, TextForms) {
    std::string text;
    EXPECT_EQ(Double::Create(2.5)->GetText(&text), Status::Success);
    EXPECT_EQ(text, "2.500000");
    EXPECT_EQ(Double::Create(-1e20)->GetText(&text), Status::Success);
    EXPECT_EQ(text, "-100000000000000000000.000000");
    EXPECT_EQ(Bool::Create(false)->GetText(&text), Status::Success);
    EXPECT_EQ(text, "false");
    EXPECT_EQ(U64::Create(UINT64_MAX)->GetText(&text), Status::Success);
    EXPECT_EQ(text, "18446744073709551615");
    EXPECT_EQ(S64::Create(INT64_MIN)->GetText(&text), Status::Success);
    EXPECT_EQ(text, "-9223372036854775808");

    // Null, Vector and Map refuse quietly; other defaults log under Base.
    LogCapture log;
    text = "kept";
    EXPECT_EQ(Null::Create()->GetText(&text), Status::InvalidType);
    EXPECT_EQ(Vector::Create()->GetText(&text), Status::InvalidType);
    EXPECT_EQ(Map::Create()->GetText(&text), Status::InvalidType);
    EXPECT_EQ(text, "kept");
    EXPECT_TRUE(log.Lines().empty());
    bool b = false;
    EXPECT_EQ(Null::Create()->GetBool(&b), Status::InvalidType);
    EXPECT_TRUE(log.Contains("Base:"));
    EXPECT_TRUE(log.Contains("Function returned error status (Invalid type)"));
}

TEST(ValueConversions, BinaryThroughBase64) {
    const uint8_t raw[] = {0x00, 0xFF, 0x10, 0x80};
    auto value = String::CreateFromBinary(Buffer(raw, sizeof(raw)));
    std::string text;
    ASSERT_EQ(value->GetText(&text), Status::Success);
    EXPECT_EQ(text, "AP8QgA==");
    Buffer back;
    ASSERT_EQ(value->GetBinary(&back), Status::Success);
    ASSERT_EQ(back.Size(), sizeof(raw));
    EXPECT_EQ(std::memcmp(back.Data(), raw, sizeof(raw)), 0);
    EXPECT_EQ(String::CreateCopy("not base64!")->GetBinary(&back), Status::InvalidType);
    EXPECT_EQ(back.Size(), sizeof(raw));
    ASSERT_EQ(String::CreateFromBinary(Buffer())->GetText(&text), Status::Success);
    EXPECT_EQ(text, "");
}

TEST(ValueCompare, AcrossClasses) {
    struct Case {
        SharedHandle<Base> a;
        SharedHandle<Base> b;
        int expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {U64::Create(5), S64::Create(5), 0},
        {S64::Create(5), U64::Create(5), 0},
        {S64::Create(-1), U64::Create(5), -1},  // U64 5 as signed: -1 < 5
        {U64::Create(5), S64::Create(-1), -1},  // S64 -1 has no unsigned form
        {Null::Create(), Null::Create(), 0},
        {Null::Create(), String::CreateCopy("null"), -1},
        {String::CreateCopy("true"), Bool::Create(true), 0},
        {Bool::Create(true), String::CreateCopy("true"), 0},
        {Bool::Create(true), Bool::Create(false), -1},
        {Bool::Create(false), Bool::Create(true), 1},
        {Double::Create(nan), U64::Create(7), 0},
        {Double::Create(kTwoTo53), U64::Create((1ULL << 53) + 1), 0},
        {U64::Create((1ULL << 53) + 1), Double::Create(kTwoTo53), 1},
        {String::CreateCopy("12"), U64::Create(12), 0},
        {String::CreateCopy("a"), String::CreateCopy("ab"), -1},
        {String::CreateCopy("ab"), String::CreateCopy("a"), 1},
        {String::CreateCopy("\xC3\xA9"), String::CreateCopy("z"), 1},  // unsigned bytes
        {String::CreateCopy("x"), Null::Create(), -1},
        {String::CreateCopy("x"), Map::Create(), -1},
        {U64::Create(1), String::CreateCopy("x"), -1},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].a->Compare(*cases[i].b), cases[i].expected);
        EXPECT_EQ(cases[i].a->Equals(*cases[i].b), cases[i].expected == 0);
    }
}

TEST(ValueClearAndClone, EveryClass) {
    auto b = Bool::Create(true);
    auto u = U64::Create(9);
    auto s = S64::Create(-9);
    auto d = Double::Create(1.5);
    auto t = String::CreateCopy("text");
    for (auto* value : {&b, &u, &s, &d, &t}) {
        auto clone = (*value)->Clone();
        ASSERT_TRUE(clone);
        EXPECT_NE(clone.Get(), value->Get());
        EXPECT_EQ(clone->Type(), (*value)->Type());
        EXPECT_TRUE(clone->Equals(**value));
        EXPECT_EQ((*value)->Clear(), Status::Success);
    }
    EXPECT_FALSE(static_cast<Bool&>(*b).Value());
    EXPECT_EQ(static_cast<U64&>(*u).Value(), 0u);
    EXPECT_EQ(static_cast<S64&>(*s).Value(), 0);
    EXPECT_EQ(static_cast<Double&>(*d).Value(), 0.0);
    EXPECT_EQ(static_cast<String&>(*t).View(), "");
    EXPECT_EQ(Null::Create()->Clear(), Status::Success);
}

TEST(ValueStringRef, ReadingNeverMaterialises) {
    auto owner = MakeShared<std::string>("owned bytes");
    StringRef ref(owner, owner->data(), 5);
    EXPECT_EQ(owner.UseCount(), 2);
    auto value = String::CreateFromRef(std::move(ref));
    EXPECT_FALSE(ref.HasData());
    auto& string = static_cast<String&>(*value);
    ASSERT_TRUE(string.HoldsReference());

    // Every read leaves the reference (and so the owner) in place.
    std::string text;
    EXPECT_EQ(value->GetText(&text), Status::Success);
    EXPECT_EQ(text, "owned");
    std::string json;
    EXPECT_EQ(value->WriteJson(&json), Status::Success);
    EXPECT_EQ(json, "\"owned\"");
    auto clone = value->Clone();
    EXPECT_FALSE(static_cast<String&>(*clone).HoldsReference());
    EXPECT_TRUE(value->Equals(*String::CreateCopy("owned")));
    EXPECT_TRUE(string.HoldsReference());
    EXPECT_EQ(owner.UseCount(), 2);

    // Materialising copies the bytes and releases the owner.
    EXPECT_EQ(string.Text(), "owned");
    EXPECT_FALSE(string.HoldsReference());
    EXPECT_EQ(owner.UseCount(), 1);
}

TEST(ValueStringRef, OwnerOutlivesItsCreator) {
    SharedHandle<Base> value;
    {
        auto owner = MakeShared<std::string>("temporary input");
        value = String::CreateFromRef(StringRef(owner, owner->data() + 10, 5));
    }
    std::string text;
    EXPECT_EQ(value->GetText(&text), Status::Success);
    EXPECT_EQ(text, "input");
    StringRef moved = StringRef::FromText("abc");
    StringRef target(std::move(moved));
    EXPECT_FALSE(moved.HasData());
    EXPECT_EQ(target.View(), "abc");
    EXPECT_FALSE(StringRef::FromText(nullptr).HasData());
}

TEST(ValueString, CreateFromUnicodeStopsAtNul) {
    const char16_t units[] = {u'a', u'\u00e9', 0, u'b'};
    Unicode text(units, sizeof(units), UnicodeEncoding::Utf16LE);
    std::string out;
    ASSERT_EQ(String::CreateFromUnicode(text)->GetText(&out), Status::Success);
    EXPECT_EQ(out, "a\xC3\xA9");
}

}  // namespace
}  // namespace gardelin
