#include <gtest/gtest.h>

#include <string>

#include "datamodel/Map.h"
#include "datamodel/RawValue.h"
#include "foundation/Buffer.h"
#include "foundation/Unicode.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using testing::LogCapture;

std::string Json(const Map& map) {
    return map.ToJsonString();
}

TEST(RawValueCheck, StrictUtf8) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii that is longer than eight bytes", true},
        {"caf\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xEF\xBF\xBF", true},
        {"a\xFF"
         "b",
         false},
        {"\xC0\xAF", false},          // overlong
        {"\xED\xA0\x80", false},      // encoded surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE2\x82", false},          // truncated
        {"abcdefgh\x80", false},      // after a whole ASCII word
        {std::string("a\0b", 3), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RawValue::IsValidUtf8(c.bytes.data(), c.bytes.size()), c.valid) << c.bytes;
    }
}

TEST(RawValueSet, InvalidBytesAreEscapedWithARecord) {
    LogCapture log;
    Map map;
    std::string bytes(
        "a\xFF"
        "b");
    ASSERT_EQ(map.SetString("k", std::move(bytes)), Status::Success);
    EXPECT_EQ(Json(map), R"({"k":"a\\xffb","k_raw_value":{"encoding":"UTF8","value":"Yf9i"}})");
    EXPECT_TRUE(log.Contains("Setting escaped or santitized unicode string to key: k"));
    Unicode raw;
    ASSERT_EQ(map.GetRawValue("k", &raw), Status::Success);
    Buffer rawBytes;
    ASSERT_EQ(raw.GetBytes(&rawBytes), Status::Success);
    EXPECT_EQ(rawBytes.View(),
              "a\xFF"
              "b");

    // A valid string later leaves the stale record alone.
    ASSERT_EQ(map.SetString("k", "fine"), Status::Success);
    EXPECT_TRUE(map.HasKey("k_raw_value"));
    // Strict: an encoded surrogate is escaped too.
    ASSERT_EQ(map.SetCString("s", "\xED\xA0\x80"), Status::Success);
    std::string text;
    (void)map.GetString("s", &text);
    EXPECT_EQ(text, "\\xed\\xa0\\x80");
    EXPECT_EQ(map.SetCString("n", nullptr), Status::InvalidParameter);
}

TEST(RawValueSet, ReferencesAreCheckedAndKeptOnlyWhenValid) {
    auto owner = MakeShared<std::string>("good\xFE");
    Map map;
    StringRef good(owner, owner->data(), 4);
    ASSERT_EQ(map.SetStringRef("good", std::move(good)), Status::Success);
    EXPECT_TRUE(static_cast<String*>(map.Find("good"))->HoldsReference());
    StringRef bad(owner, owner->data(), 5);
    ASSERT_EQ(map.SetStringRef("bad", std::move(bad)), Status::Success);
    EXPECT_FALSE(bad.HasData());
    EXPECT_FALSE(static_cast<String*>(map.Find("bad"))->HoldsReference());
    EXPECT_EQ(owner.UseCount(), 2);  // only the valid reference keeps the owner
    EXPECT_EQ(Json(map),
              R"({"bad":"good\\xfe","bad_raw_value":{"encoding":"UTF8","value":"Z29vZP4="},"good":"good"})");
    EXPECT_EQ(map.SetStringRef("none", StringRef()), Status::InvalidParameter);
    EXPECT_FALSE(map.HasKey("none"));
}

TEST(RawValueAppend, RecordsCarryTheElementIndex) {
    Map map;
    ASSERT_EQ(map.AppendString("k",
                               "a\xFF"
                               "b"),
              Status::Success);
    ASSERT_EQ(map.AppendStringCopy("k", "ok"), Status::Success);
    ASSERT_EQ(map.AppendCString("k",
                                "a\xFF"
                                "b"),
              Status::Success);
    EXPECT_EQ(Json(map), R"({"k":["a\\xffb","ok","a\\xffb"],"k_raw_value":[)"
                         R"({"encoding":"UTF8","raw_value_for_index":0,"value":"Yf9i"},)"
                         R"({"encoding":"UTF8","raw_value_for_index":2,"value":"Yf9i"}]})");
    // A record vector in the way of a set's record: the reader refuses it.
    Unicode raw;
    EXPECT_EQ(map.GetRawValue("k", &raw), Status::NotFound);
    (void)map.SetString("x", "y");
    EXPECT_EQ(map.AppendString("x", "z"), Status::InvalidType);
}

TEST(RawValueUnicode, OtherEncodingsConvertOrKeepTheirBytes) {
    Map map;
    ASSERT_EQ(map.SetUnicode("w", Unicode(u"caf\u00e9")), Status::Success);
    ASSERT_EQ(map.SetUnicode("n", Unicode("plain")), Status::Success);
    const char16_t lone[] = {u'a', 0xD800, u'b'};
    const Unicode broken(lone, sizeof(lone), UnicodeEncoding::Utf16LE);
    ASSERT_EQ(map.SetUnicode("u", broken), Status::Success);
    ASSERT_EQ(map.AppendUnicode("list", broken), Status::Success);
    ASSERT_EQ(map.AppendUnicode("list", Unicode(u"ok")), Status::Success);
    EXPECT_EQ(Json(map),
              "{\"list\":[\"a\xEF\xBF\xBD"
              "b\",\"ok\"],\"list_raw_value\":[{\"encoding\":\"UTF16LE\","
              "\"raw_value_for_index\":0,\"value\":\"YQAA2GIA\"}],\"n\":\"plain\",\"u\":\"a\xEF\xBF\xBD"
              "b\",\"u_raw_value\":{\"encoding\":\"UTF16LE\",\"value\":\"YQAA2GIA\"},\"w\":\"caf\xC3\xA9\"}");
    Unicode raw;
    ASSERT_EQ(map.GetRawValue("u", &raw), Status::Success);
    EXPECT_EQ(raw.GetEncoding(), UnicodeEncoding::Utf16LE);
    Buffer rawBytes;
    (void)raw.GetBytes(&rawBytes);
    EXPECT_EQ(rawBytes.View(), std::string_view(reinterpret_cast<const char*>(lone), sizeof(lone)));
}

// A file name whose bytes are not UTF-8 reaches a document in the driver's escaped UTF-16
// (each such byte as U+DC00 + byte). It once showed as U+FFFD with UTF-16 raw bytes; it shows
// as its own bytes in the escaped form of any text that is not UTF-8, the bytes kept raw.
TEST(RawValueUnicode, FileNameEscapesShowAsTheirBytes) {
    Map map;
    const char16_t name[] = {u'b', 0xDCFF, u'.', u'e'};
    ASSERT_EQ(map.SetUnicode("f", Unicode(name, sizeof(name), UnicodeEncoding::Utf16LE)), Status::Success);
    EXPECT_EQ(Json(map), "{\"f\":\"b\\\\xff.e\",\"f_raw_value\":{\"encoding\":\"UTF8\",\"value\":\"Yv8uZQ==\"}}");
    Unicode raw;
    ASSERT_EQ(map.GetRawValue("f", &raw), Status::Success);
    Buffer rawBytes;
    (void)raw.GetBytes(&rawBytes);
    EXPECT_EQ(rawBytes.View(), std::string_view("b\xff.e", 4));
}

TEST(RawValueDecode, RefusesBrokenRecords) {
    LogCapture log;
    Map missingEncoding;
    (void)missingEncoding.SetString("value", "YQ==");
    Map lowerCase;
    (void)lowerCase.SetString("encoding", "utf8");
    (void)lowerCase.SetString("value", "YQ==");
    Map missingValue;
    (void)missingValue.SetString("encoding", "UTF8");
    Map badBase64;
    (void)badBase64.SetString("encoding", "UTF32BE");
    (void)badBase64.SetString("value", "!!");
    Map good;
    (void)good.SetString("encoding", "UTF32BE");
    (void)good.SetString("value", "AAAAYQ==");
    Unicode out;
    EXPECT_EQ(Map::DecodeRawValue(missingEncoding, &out), Status::InvalidValue);
    EXPECT_TRUE(log.Contains("Missing raw value encoding in raw value message"));
    EXPECT_EQ(Map::DecodeRawValue(lowerCase, &out), Status::InvalidType);
    EXPECT_TRUE(log.Contains("Retrieved invalid encoding (utf8) of raw value message"));
    EXPECT_EQ(Map::DecodeRawValue(missingValue, &out), Status::InvalidValue);
    EXPECT_EQ(Map::DecodeRawValue(badBase64, &out), Status::InvalidValue);
    EXPECT_TRUE(log.Contains("Missing raw value buffer in raw value message"));
    ASSERT_EQ(Map::DecodeRawValue(good, &out), Status::Success);
    EXPECT_EQ(out.GetUtf8(false), "a");
    Map empty;
    EXPECT_EQ(empty.GetRawValue("k", &out), Status::NotFound);
}

}  // namespace
}  // namespace gardelin
