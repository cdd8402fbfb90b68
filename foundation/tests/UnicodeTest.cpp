#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Buffer.h"
#include "foundation/Memory.h"
#include "foundation/Unicode.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using E = UnicodeEncoding;
using CaseMode = Unicode::CaseMode;

constexpr E kAllEncodings[] = {E::Utf8, E::Utf16LE, E::Utf16BE, E::Utf32LE, E::Utf32BE};

// A character of every UTF-8 length, one of them outside the basic plane.
const std::string kUtf8 = "a\u00e9\u20ac\U0001F600";
const std::u16string kUtf16 = u"a\u00e9\u20ac\U0001F600";
const std::u32string kUtf32 = U"a\u00e9\u20ac\U0001F600";

template <typename Unit>
std::basic_string<Unit> Swapped(std::basic_string<Unit> text) {
    for (Unit& unit : text) {
        uint8_t bytes[sizeof(Unit)];
        std::memcpy(bytes, &unit, sizeof(Unit));
        std::reverse(bytes, bytes + sizeof(Unit));
        std::memcpy(&unit, bytes, sizeof(Unit));
    }
    return text;
}

template <typename Unit>
std::string RawBytes(const std::basic_string<Unit>& text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(Unit));
}

// The raw bytes of a text given as UTF-32 in each encoding, built without the code under test.
std::string BytesIn(E encoding, const std::u32string& text) {
    std::string utf8;
    std::u16string utf16;
    for (char32_t cp : text) {
        if (cp < 0x80) {
            utf8 += static_cast<char>(cp);
        } else if (cp < 0x800) {
            utf8 += static_cast<char>(0xC0 | (cp >> 6));
            utf8 += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            utf8 += static_cast<char>(0xE0 | (cp >> 12));
            utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            utf8 += static_cast<char>(0xF0 | (cp >> 18));
            utf8 += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (cp & 0x3F));
        }
        if (cp < 0x10000) {
            utf16 += static_cast<char16_t>(cp);
        } else {
            utf16 += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            utf16 += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    switch (encoding) {
        case E::Utf8: return utf8;
        case E::Utf16LE: return RawBytes(utf16);
        case E::Utf16BE: return RawBytes(Swapped(utf16));
        case E::Utf32LE: return RawBytes(text);
        default: return RawBytes(Swapped(text));
    }
}

Unicode Make(E encoding, const std::u32string& text) {
    const std::string bytes = BytesIn(encoding, text);
    return Unicode(bytes.data(), bytes.size(), encoding);
}

std::string StoredBytes(const Unicode& text) {
    Buffer buffer;
    EXPECT_EQ(text.GetBytes(&buffer), Status::Success);
    return std::string(buffer.View());
}

TEST(UnicodeState, UnsetText) {
    Unicode text;
    EXPECT_EQ(text.GetEncoding(), E::Unset);
    EXPECT_EQ(text.Length(false), 0u);
    EXPECT_EQ(text.Length(true), 0u);
    EXPECT_EQ(text.ByteLength(true), 0u);
    EXPECT_TRUE(text.IsEmpty());
    EXPECT_TRUE(text.IsValid());
    EXPECT_STREQ(text.EncodingName(), "Unset");
    EXPECT_EQ(text.UnitSize(), 1u);
    size_t length = 99;
    EXPECT_EQ(text.GetUtf8(false, &length), "");
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(text.GetUtf16BE(false), u"");
    EXPECT_EQ(text.GetUtf32LE(true), U"");
    EXPECT_EQ(text.GetWide(false), u"");
}

TEST(UnicodeState, EncodingNames) {
    EXPECT_STREQ(Unicode::EncodingName(E::Utf8), "UTF8");
    EXPECT_STREQ(Unicode::EncodingName(E::Utf16LE), "UTF16LE");
    EXPECT_STREQ(Unicode::EncodingName(E::Utf16BE), "UTF16BE");
    EXPECT_STREQ(Unicode::EncodingName(E::Utf32LE), "UTF32LE");
    EXPECT_STREQ(Unicode::EncodingName(E::Utf32BE), "UTF32BE");
    testing::LogCapture capture;
    EXPECT_STREQ(Unicode::EncodingName(static_cast<E>(7)), "Unset");
    EXPECT_TRUE(capture.Contains("(Unexpected failure)"));
}

TEST(UnicodeMake, Sources) {
    const char* nullText = nullptr;
    EXPECT_EQ(Unicode(nullText).GetEncoding(), E::Unset);
    const char16_t* nullWide = nullptr;
    EXPECT_EQ(Unicode(nullWide).GetEncoding(), E::Unset);

    Unicode empty{std::string()};
    EXPECT_EQ(empty.GetEncoding(), E::Utf8);
    EXPECT_TRUE(empty.IsEmpty());

    Unicode cut{std::string("ab\0cd", 5)};
    EXPECT_EQ(cut.GetUtf8(false), "ab");
    Unicode wideCut{std::u16string(u"ab\0cd", 5)};
    EXPECT_EQ(wideCut.GetEncoding(), E::Utf16LE);
    EXPECT_EQ(wideCut.Length(false), 2u);

    Buffer five("abcde");
    Unicode utf16(five, E::Utf16LE);
    EXPECT_EQ(utf16.Length(false), 2u);
    EXPECT_EQ(utf16.ByteLength(true), 6u);
    Unicode utf32(five, E::Utf32BE);
    EXPECT_EQ(utf32.Length(false), 1u);
    EXPECT_EQ(StoredBytes(utf32), "abcd");

    testing::LogCapture capture;
    Unicode bad(five, static_cast<E>(9));
    EXPECT_EQ(bad.GetEncoding(), E::Unset);
    EXPECT_TRUE(capture.Contains("(Unexpected failure)"));
}

TEST(UnicodeMake, CopiesAndMoves) {
    Unicode original("path");
    Unicode copy(original);
    EXPECT_EQ(copy, original);
    Unicode moved(std::move(copy));
    EXPECT_EQ(moved.GetUtf8(false), "path");
    EXPECT_EQ(copy.GetEncoding(), E::Unset);  // NOLINT: moved-from state is specified
    Unicode assigned;
    assigned = original;
    assigned = assigned;
    EXPECT_EQ(assigned.GetUtf8(false), "path");
    assigned = Unicode(u"wide");
    EXPECT_EQ(assigned.GetEncoding(), E::Utf16LE);
    EXPECT_EQ(assigned.GetUtf8(false), "wide");
}

TEST(UnicodeGetters, EveryFormFromEveryEncoding) {
    for (E source : kAllEncodings) {
        SCOPED_TRACE(Unicode::EncodingName(source));
        const Unicode text = Make(source, kUtf32);
        EXPECT_EQ(text.GetEncoding(), source);
        EXPECT_TRUE(text.IsValid());
        size_t length = 0;
        EXPECT_EQ(text.GetUtf8(false, &length), kUtf8);
        EXPECT_EQ(length, kUtf8.size());
        EXPECT_EQ(text.GetUtf16LE(false, &length), kUtf16);
        EXPECT_EQ(length, 5u);
        EXPECT_EQ(text.GetUtf16BE(false), Swapped(kUtf16));
        EXPECT_EQ(text.GetUtf32LE(false, &length), kUtf32);
        EXPECT_EQ(length, 4u);
        EXPECT_EQ(text.GetUtf32BE(false), Swapped(kUtf32));
        EXPECT_EQ(text.GetWide(false), kUtf16);
        EXPECT_EQ(text.Wide(), kUtf16);
        // Getters never change the text.
        EXPECT_EQ(text.GetEncoding(), source);
        EXPECT_EQ(StoredBytes(text), BytesIn(source, kUtf32));
    }
}

TEST(UnicodeGetters, CorruptTextNeedsReplacement) {
    const std::u16string loneSurrogate = {u'a', static_cast<char16_t>(0xD800), u'b'};
    const Unicode text(loneSurrogate);
    EXPECT_FALSE(text.IsValid());
    {
        testing::LogCapture capture;
        size_t length = 7;
        EXPECT_EQ(text.GetUtf8(false, &length), "");
        EXPECT_EQ(length, 0u);
        EXPECT_TRUE(capture.Contains("(Conversion failure)"));
    }
    testing::LogCapture capture;
    EXPECT_EQ(text.GetUtf8(true),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_TRUE(capture.Contains("Conversion had errors!"));
    EXPECT_EQ(text.GetUtf32BE(true), Swapped(std::u32string(U"a\uFFFDb")));

    // Strict UTF-8: overlong and surrogate forms are corrupt, one U+FFFD per byte.
    const Unicode overlong(
        "\xC0\xAF"
        "x");
    EXPECT_FALSE(overlong.IsValid());
    EXPECT_EQ(overlong.GetUtf16LE(false), u"");
    EXPECT_EQ(overlong.GetUtf16LE(true), u"\uFFFD\uFFFDx");
}

TEST(UnicodeGetters, ZeroUnitsSurviveEveryPath) {
    const std::string bytes("a\0b", 3);
    const Unicode text(bytes.data(), bytes.size(), E::Utf8);
    EXPECT_EQ(text.Length(false), 3u);
    EXPECT_EQ(text.GetUtf16LE(false), std::u16string(u"a\0b", 3));
    EXPECT_EQ(text.GetUtf16BE(false).size(), 3u);
    EXPECT_EQ(text.GetUtf32LE(false), std::u32string(U"a\0b", 3));
    std::string copied;
    EXPECT_EQ(Unicode::CopyToStdString(text, &copied), Status::Success);
    EXPECT_EQ(copied, "a");
}

TEST(UnicodeReencode, InPlace) {
    Unicode empty{std::string()};
    EXPECT_EQ(empty.ConvertTo(E::Utf16LE, false), Status::Success);
    EXPECT_EQ(empty.GetEncoding(), E::Utf16LE);
    EXPECT_TRUE(empty.IsEmpty());

    Unicode text = Make(E::Utf8, kUtf32);
    for (E target : {E::Utf32BE, E::Utf16BE, E::Utf16LE, E::Utf32LE, E::Utf8}) {
        EXPECT_EQ(text.ConvertTo(target, false), Status::Success);
        EXPECT_EQ(text.GetEncoding(), target);
        EXPECT_EQ(StoredBytes(text), BytesIn(target, kUtf32));
    }

    {
        testing::LogCapture capture;
        EXPECT_EQ(text.ConvertTo(static_cast<E>(9), false), Status::UnexpectedFailure);
        EXPECT_TRUE(capture.Contains("dest encoding 9"));
        EXPECT_EQ(text.GetEncoding(), E::Utf8);
        EXPECT_EQ(text.GetUtf8(false), kUtf8);
    }

    // A failed conversion leaves text and encoding as they were.
    Unicode corrupt("ok\xFF");
    EXPECT_EQ(corrupt.ConvertTo(E::Utf32LE, false), Status::ConversionFailure);
    EXPECT_EQ(corrupt.GetEncoding(), E::Utf8);
    EXPECT_EQ(StoredBytes(corrupt), "ok\xFF");
    EXPECT_EQ(corrupt.ConvertTo(E::Utf32LE, true), Status::Success);
    EXPECT_EQ(corrupt.GetUtf32LE(false), U"ok\uFFFD");

    Unicode unset;
    EXPECT_EQ(unset.ConvertTo(E::Utf32BE, false), Status::Success);
    EXPECT_EQ(unset.GetEncoding(), E::Utf32BE);
}

TEST(UnicodeReencode, AsEncodingAndStdString) {
    const Unicode text = Make(E::Utf16BE, U"x\u00e9");
    Unicode scratch;
    EXPECT_EQ(text.AsEncoding(E::Utf8, &scratch), Status::Success);
    EXPECT_EQ(scratch.GetEncoding(), E::Utf8);
    EXPECT_EQ(StoredBytes(scratch), "x\xC3\xA9");
    EXPECT_EQ(text.AsEncoding(E::Utf8, nullptr), Status::InvalidParameter);

    const Unicode corrupt(std::u16string{static_cast<char16_t>(0xDC00)});
    scratch = Unicode("kept");
    EXPECT_EQ(corrupt.AsEncoding(E::Utf8, &scratch), Status::ConversionFailure);
    EXPECT_EQ(scratch.GetUtf8(false), "kept");

    std::string out = "old";
    EXPECT_EQ(Unicode::CopyToStdString(corrupt, &out), Status::ConversionFailure);
    EXPECT_EQ(Unicode::CopyToStdString(text, &out), Status::Success);
    EXPECT_EQ(out, "x\xC3\xA9");
}

TEST(UnicodeRawData, HandsOutAnOwnedCopy) {
    const Unicode text = Make(E::Utf32LE, U"ab");
    uint8_t* data = nullptr;
    size_t length = 0;
    ASSERT_EQ(text.GetRawData(&data, &length), Status::Success);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 8), BytesIn(E::Utf32LE, U"ab"));
    EXPECT_EQ(std::memcmp(data + 8, "\0\0\0\0", 4), 0);
    EXPECT_EQ(text.GetRawData(&data, &length), Status::InvalidParameter);  // not null on entry
    Memory::Free(data);
    data = nullptr;
    EXPECT_EQ(text.GetRawData(&data, nullptr), Status::InvalidParameter);

    Unicode unset;
    ASSERT_EQ(unset.GetRawData(&data, &length), Status::Success);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(data[0], 0);
    Memory::Free(data);

    Buffer buffer;
    E encoding = E::Unset;
    EXPECT_EQ(text.GetBytes(&buffer, &encoding), Status::Success);
    EXPECT_EQ(encoding, E::Utf32LE);
    EXPECT_EQ(buffer.Size(), 8u);
    EXPECT_EQ(text.GetBytes(nullptr), Status::InvalidParameter);
}

TEST(UnicodeState, ClearAndSecureClear) {
    Unicode text = Make(E::Utf16BE, U"secret password");
    uint32_t codePoint = 0;
    size_t offset = 0;
    bool noCharacter = false;
    ASSERT_EQ(text.Seek(3, Unicode::PositionUnit::Character, &codePoint, &offset, &noCharacter),
              Status::Success);
    EXPECT_TRUE(text.GetCursor().valid);
    text.SecureClear();
    EXPECT_EQ(text.GetEncoding(), E::Unset);
    EXPECT_TRUE(text.IsEmpty());
    EXPECT_FALSE(text.GetCursor().valid);
    EXPECT_EQ(text.Append(Unicode("new")), Status::Success);
    EXPECT_EQ(text.GetUtf8(false), "new");

    text.SetEncodingIfUnset(E::Utf32LE);  // already set: nothing
    EXPECT_EQ(text.GetEncoding(), E::Utf8);
    text.Clear();
    text.SetEncodingIfUnset(E::Utf32LE);
    EXPECT_EQ(text.GetEncoding(), E::Utf32LE);
    EXPECT_TRUE(text.IsEmpty());
}

TEST(UnicodeOrder, RulesAndModes) {
    EXPECT_EQ(Unicode("ABC").Compare(Unicode("abc"), CaseMode::IgnoreCase), 0);
    EXPECT_EQ(Unicode("ABC").Compare(Unicode("abc"), CaseMode::Exact), -1);
    EXPECT_EQ(Unicode("abc").Compare(Unicode("ABC"), CaseMode::Exact), 1);
    // The length decides first, then the characters: a key order, not an alphabetical one.
    EXPECT_EQ(Unicode("b").Compare(Unicode("aa"), CaseMode::Exact), -1);
    EXPECT_EQ(Unicode("aa").Compare(Make(E::Utf16LE, U"b"), CaseMode::Exact), 1);
    EXPECT_EQ(Unicode("ab").Compare(Unicode("abc"), CaseMode::Exact), -1);
    EXPECT_EQ(Unicode("zz").Compare(Unicode("ABC"), CaseMode::IgnoreCase), -1);
    // Only A-Z fold.
    EXPECT_NE(Unicode("\u00c4").Compare(Unicode("\u00e4"), CaseMode::IgnoreCase), 0);
    EXPECT_TRUE(Unicode("PROG").Equals(Make(E::Utf32BE, U"prog"), CaseMode::IgnoreCase));

    Unicode unset;
    EXPECT_EQ(unset.Compare(Unicode(std::string()), CaseMode::Exact), 0);
    EXPECT_EQ(unset, Unicode(u""));
    EXPECT_TRUE(unset < Unicode("a"));
    EXPECT_FALSE(Unicode("a") < unset);
    {
        testing::LogCapture capture;
        EXPECT_EQ(unset.Compare(Unicode("a"), CaseMode::Exact), -1);
        EXPECT_TRUE(capture.Contains("(Invalid or unpermitted state encountered)"));
    }
    testing::LogCapture capture;
    EXPECT_EQ(Unicode("a").Compare(Unicode("a"), static_cast<CaseMode>(3)), -1);
    EXPECT_TRUE(capture.Contains("(Unexpected failure)"));
}

TEST(UnicodeOrder, AcrossEncodingsByLengthThenCodePoint) {
    // U+FF61 sorts below U+1F600 by code point although its UTF-16 unit (FF61) is above the
    // pair's first unit (D83D), and the one-character "\U0001F600" below the two-character
    // "a\u00e9" although it takes more bytes in every encoding: the order must not depend on
    // the encodings compared.
    const std::u32string texts[] = {U"",      U"a",         U"b",          U"\u00e9",
                                    U"\uff61", U"\U0001F600", U"a\u00e9", U"\U0001F600a"};
    const size_t count = sizeof(texts) / sizeof(texts[0]);
    for (size_t i = 0; i < count; ++i) {
        for (size_t j = 0; j < count; ++j) {
            const int expected = i < j ? -1 : i > j ? 1 : 0;
            for (E a : kAllEncodings) {
                for (E b : kAllEncodings) {
                    ASSERT_EQ(Make(a, texts[i]).Compare(Make(b, texts[j]), CaseMode::Exact), expected)
                        << i << " " << j << " " << Unicode::EncodingName(a) << " "
                        << Unicode::EncodingName(b);
                }
            }
        }
    }
}

TEST(UnicodeOrder, InvalidUnitsNeverCollide) {
    // With replacement all three would read "U+FFFD A"; as keys they must stay apart.
    const Unicode a(
        "\xC3"
        "A");
    const Unicode b(
        "\xFF"
        "A");
    const Unicode c(
        "\xEF\xBF\xBD"
        "A");
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(b, c);
    EXPECT_EQ(a.Compare(b, CaseMode::Exact), -b.Compare(a, CaseMode::Exact));
    // The same lone surrogate in both UTF-16 byte orders is the same text.
    const std::string le("\x00\xD8", 2);
    const std::string be("\xD8\x00", 2);
    EXPECT_EQ(Unicode(le.data(), 2, E::Utf16LE), Unicode(be.data(), 2, E::Utf16BE));
    EXPECT_NE(Unicode(le.data(), 2, E::Utf16LE), Make(E::Utf16LE, U"\uFFFD"));
}

TEST(UnicodeOrder, MapKeysInDifferentEncodings) {
    std::map<Unicode, int> map;
    map[Make(E::Utf8, U"alpha")] = 1;
    map[Make(E::Utf16BE, U"alpha")] = 2;  // the same key
    map[Make(E::Utf32LE, U"beta")] = 3;
    map[Make(E::Utf16LE, U"\u03a9mega")] = 4;
    map[Make(E::Utf32BE, U"\U0001F600")] = 5;
    map[Unicode()] = 6;
    map[Unicode(std::string())] = 7;  // equal to the unset key
    ASSERT_EQ(map.size(), 5u);
    EXPECT_EQ(map.at(Make(E::Utf32BE, U"alpha")), 2);
    EXPECT_EQ(map.at(Unicode("beta")), 3);
    EXPECT_EQ(map.at(Make(E::Utf16BE, U"\u03a9mega")), 4);
    EXPECT_EQ(map.at(Unicode("\xF0\x9F\x98\x80")), 5);
    EXPECT_EQ(map.at(Unicode(u"")), 7);
    EXPECT_EQ(map.count(Unicode("ALPHA")), 0u);

    std::vector<std::string> order;
    for (const auto& entry : map) order.push_back(entry.first.GetUtf8(false));
    EXPECT_EQ(order, (std::vector<std::string>{"", "\U0001F600", "beta", "alpha", "\u03a9mega"}));
}

TEST(UnicodeOrder, StrictWeakOrderingOverMixedTexts) {
    std::mt19937 random(7);
    const std::u32string pieces[] = {
        U"a", U"B", U"b", U"\u00e9", U"\uffff", U"\U00010000", std::u32string(1, U'\0')};
    std::vector<Unicode> texts;
    for (int i = 0; i < 36; ++i) {
        std::u32string text;
        const size_t length = random() % 4;
        for (size_t k = 0; k < length; ++k) text += pieces[random() % 7];
        texts.push_back(Make(kAllEncodings[random() % 5], text));
    }
    // Some texts with units that do not decode.
    texts.emplace_back("\xC3");
    texts.emplace_back("a\xFF");
    texts.emplace_back(std::u16string{u'a', static_cast<char16_t>(0xDC00)});
    const std::string badUtf32("\x00\x00\x11\x00", 4);
    texts.emplace_back(badUtf32.data(), badUtf32.size(), E::Utf32LE);

    for (const auto& mode : {CaseMode::Exact, CaseMode::IgnoreCase}) {
        auto less = [&](const Unicode& x, const Unicode& y) { return x.Compare(y, mode) < 0; };
        for (const auto& x : texts) {
            ASSERT_FALSE(less(x, x));
            for (const auto& y : texts) {
                const int xy = x.Compare(y, mode);
                ASSERT_EQ(xy, -y.Compare(x, mode));
                for (const auto& z : texts) {
                    if (less(x, y) && less(y, z)) {
                        ASSERT_TRUE(less(x, z));
                    }
                    const bool xyEqual = xy == 0;
                    const bool yzEqual = y.Compare(z, mode) == 0;
                    if (xyEqual && yzEqual) {
                        ASSERT_EQ(x.Compare(z, mode), 0);
                    }
                }
            }
        }
    }
}

// Several threads read one text at once: getters of every form, comparisons in both
// directions, character access through the shared cursor and copies. Run under ASan.
TEST(UnicodeThreads, GettersFromSeveralThreads) {
    std::u32string long32;
    for (int i = 0; i < 300; ++i) long32 += kUtf32;
    const Unicode shared = Make(E::Utf16LE, long32);
    const Unicode other = Make(E::Utf8, long32 + U"z");
    const std::string expectedUtf8 = BytesIn(E::Utf8, long32);
    const std::u32string expectedBe = Swapped(long32);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 60; ++round) {
                switch ((t + round) % 5) {
                    case 0:
                        if (shared.GetUtf8(false) != expectedUtf8) ++failures;
                        break;
                    case 1:
                        if (shared.GetUtf32BE(false) != expectedBe) ++failures;
                        break;
                    case 2:
                        if (shared.Compare(other, CaseMode::Exact) != -1) ++failures;
                        if (other.Compare(shared, CaseMode::IgnoreCase) != 1) ++failures;
                        break;
                    case 3: {
                        // Forward walks share the cursor; every answer must still be right.
                        for (size_t i = 0; i < 40; ++i) {
                            if (shared.CodePointAt(i, Unicode::PositionUnit::Character) != long32[i])
                                ++failures;
                        }
                        break;
                    }
                    default: {
                        Unicode copy(shared);
                        if (copy != shared || copy.GetWide(false) != shared.GetUtf16LE(false)) ++failures;
                        break;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace gardelin
