#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "foundation/Buffer.h"
#include "foundation/Memory.h"
#include "foundation/Strings.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using testing::LogCapture;

std::string Bytes(std::initializer_list<int> values) {
    std::string text;
    for (int value : values) text.push_back(static_cast<char>(value));
    return text;
}

// Calls VFormat with a format only known at run time (a null one included).
Status VFormatThrough(std::string* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const Status status = Strings::VFormat(out, format, args);
    va_end(args);
    return status;
}

char* VFormatAllocThrough(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = Strings::VFormatAlloc(format, args);
    va_end(args);
    return text;
}

char16_t* VFormatAllocWThrough(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char16_t* text = Strings::VFormatAllocW(format, args);
    va_end(args);
    return text;
}

// ---- Formatting ----------------------------------------------------------------------

TEST(StringsFormat, ShortAndLongOutputsMatchTheCFormatter) {
    const std::string longArg(5000, 'x');
    std::string shortText;
    ASSERT_EQ(Strings::Format(&shortText, "%s:%u %d", "src", 12u, -7), Status::Success);
    EXPECT_EQ(shortText, "src:12 -7");

    // 31 characters fit the first attempt exactly; 32 need the second pass.
    std::string edge;
    ASSERT_EQ(Strings::Format(&edge, "%s", std::string(31, 'a').c_str()), Status::Success);
    EXPECT_EQ(edge, std::string(31, 'a'));
    ASSERT_EQ(Strings::Format(&edge, "%s", std::string(32, 'b').c_str()), Status::Success);
    EXPECT_EQ(edge, std::string(32, 'b'));

    // Several arguments after a long one: a va_list consumed by the first attempt would
    // garble the second.
    std::string text;
    ASSERT_EQ(Strings::Format(&text, "[%s|%d|%s|%llu]", longArg.c_str(), 42, "tail", 18446744073709551615ull),
              Status::Success);
    EXPECT_EQ(text, "[" + longArg + "|42|tail|18446744073709551615]");
}

TEST(StringsFormat, ArgumentInsideTheOutputIsReadBeforeItIsReplaced) {
    std::string text = "seed";
    ASSERT_EQ(Strings::Format(&text, "%s+%s", text.c_str(), text.c_str()), Status::Success);
    EXPECT_EQ(text, "seed+seed");
    text = std::string(100, 'q');
    ASSERT_EQ(Strings::Format(&text, "<%s>", text.c_str()), Status::Success);
    EXPECT_EQ(text, "<" + std::string(100, 'q') + ">");
}

TEST(StringsFormat, FailuresAreReportedAndLeaveAnEmptyOutput) {
    LogCapture capture;
    std::string text = "old";
    const char* volatile nullFormat = nullptr;
    EXPECT_EQ(VFormatThrough(&text, nullFormat, 1), Status::InvalidParameter);
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(capture.Contains("Function returned error status (Invalid parameter)"));

    // A wide character the C locale cannot write makes the C formatter fail.
    text = "old";
    EXPECT_EQ(Strings::Format(&text, "%lc", static_cast<wint_t>(0x100)), Status::ExternalFailure);
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(capture.Contains("(Failure in an external software component)"));
}

TEST(StringsFormat, AllocFormsCarryTwoTerminatorsAndFreeWithMemoryFree) {
    char* text = Strings::FormatAlloc("%s-%04d", "id", 7);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "id-0007");
    EXPECT_EQ(Memory::SizeOf(text), std::strlen(text) + 2);
    Memory::Free(text);

    const std::string longArg(4096, 'z');
    text = Strings::FormatAlloc("%s!", longArg.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), longArg + "!");
    Memory::Free(text);

    LogCapture capture;
    const char* volatile nullFormat = nullptr;
    EXPECT_EQ(VFormatAllocThrough(nullFormat, 1), nullptr);
    EXPECT_EQ(VFormatAllocThrough("%lc", static_cast<wint_t>(0x100)), nullptr);
    EXPECT_TRUE(capture.Contains("(Invalid parameter)"));
    EXPECT_TRUE(capture.Contains("(Failure in an external software component)"));
}

TEST(StringsFormat, WideFormsConvertTheFormattedUtf8) {
    char16_t* wide = VFormatAllocWThrough("%s=%d", "\xC3\xA9t\xC3\xA9", 5);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(std::u16string(wide), u"\u00E9t\u00E9=5");
    EXPECT_EQ(Memory::SizeOf(wide), (std::u16string(wide).size() + 2) * sizeof(char16_t));
    Memory::Free(wide);

    std::u16string out;
    ASSERT_EQ(Strings::FormatW(&out, "%s %u", "\xF0\x9F\x98\x80", 3u), Status::Success);
    EXPECT_EQ(out, u"\U0001F600 3");
    ASSERT_EQ(Strings::FormatToWide(&out, "%s", std::string(300, 'w').c_str()), Status::Success);
    EXPECT_EQ(out, std::u16string(300, u'w'));

    // Formatted bytes that are not UTF-8 cannot become UTF-16.
    LogCapture capture;
    EXPECT_EQ(VFormatAllocWThrough("%s", "\xC3("), nullptr);
    out = u"old";
    EXPECT_EQ(Strings::FormatW(&out, "%s", "\xC3("), Status::ExternalFailure);
    EXPECT_TRUE(out.empty());
    out = u"old";
    EXPECT_EQ(Strings::FormatToWide(&out, "%s", "\xED\xA0\x80"), Status::ExternalFailure);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(Strings::FormatToWide(&out, "%lc", static_cast<wint_t>(0x100)), Status::ExternalFailure);
}

// ---- UTF-8 <-> UTF-16 ----------------------------------------------------------------

struct ValidPair {
    std::string utf8;
    std::u16string utf16;
};

const std::vector<ValidPair>& ValidPairs() {
    static const std::vector<ValidPair> pairs = {
        {"", u""},
        {"A", u"A"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {Bytes({0x7F}), u"\u007F"},
        {Bytes({0xC2, 0x80}), u"\u0080"},
        {Bytes({0xC3, 0xA9}), u"\u00E9"},
        {Bytes({0xDF, 0xBF}), u"\u07FF"},
        {Bytes({0xE0, 0xA0, 0x80}), u"\u0800"},
        {Bytes({0xE2, 0x82, 0xAC}), u"\u20AC"},
        {Bytes({0xED, 0x9F, 0xBF}), u"\uD7FF"},
        {Bytes({0xEE, 0x80, 0x80}), u"\uE000"},
        {Bytes({0xEF, 0xBF, 0xBF}), u"\uFFFF"},
        {Bytes({0xF0, 0x90, 0x80, 0x80}), u"\U00010000"},
        {Bytes({0xF0, 0x9F, 0x98, 0x80}), u"\U0001F600"},
        {Bytes({0xF4, 0x8F, 0xBF, 0xBF}), u"\U0010FFFF"},
        {"path/\xC3\xA9t\xC3\xA9/\xE2\x82\xAC\xF0\x9F\x98\x80.txt",
         u"path/\u00E9t\u00E9/\u20AC\U0001F600.txt"},
    };
    return pairs;
}

TEST(StringsConversion, ValidTextRoundTripsBothWays) {
    for (const ValidPair& pair : ValidPairs()) {
        SCOPED_TRACE(pair.utf8);
        std::u16string wide = u"stale";
        ASSERT_EQ(Strings::Utf8ToWide(pair.utf8, &wide), Status::Success);
        EXPECT_EQ(wide, pair.utf16);
        std::string narrow = "stale";
        ASSERT_EQ(Strings::WideToUtf8(pair.utf16, &narrow), Status::Success);
        EXPECT_EQ(narrow, pair.utf8);

        char* text = nullptr;
        size_t length = 99;
        ASSERT_EQ(Strings::WideToUtf8Alloc(pair.utf16.data(), pair.utf16.size(), &text, &length),
                  Status::Success);
        EXPECT_EQ(std::string(text, length), pair.utf8);
        EXPECT_EQ(text[length], '\0');
        Memory::Free(text);
    }
}

TEST(StringsConversion, InvalidUtf8IsRefusedWithTheSystemStatus) {
    const std::vector<std::string> invalid = {
        Bytes({0xC3, 0x28}),                          // lead byte without continuation
        Bytes({0xC3}),                                // truncated at the end
        "abc" + Bytes({0xE2, 0x82}),                  // truncated 3-byte form
        Bytes({0xF0, 0x9F, 0x98}),                    // truncated 4-byte form
        Bytes({0x80}),                                // continuation out of place
        Bytes({0xC0, 0x80}),                          // overlong NUL
        Bytes({0xC1, 0xBF}),                          // overlong 2-byte
        Bytes({0xE0, 0x80, 0x80}),                    // overlong 3-byte
        Bytes({0xE0, 0x9F, 0xBF}),                    // overlong 3-byte, highest
        Bytes({0xF0, 0x8F, 0xBF, 0xBF}),              // overlong 4-byte
        Bytes({0xED, 0xA0, 0x80}),                    // encoded high surrogate
        Bytes({0xED, 0xBF, 0xBF}),                    // encoded low surrogate
        Bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}),  // CESU-8 pair
        Bytes({0xF4, 0x90, 0x80, 0x80}),              // above U+10FFFF
        Bytes({0xF5, 0x80, 0x80, 0x80}),
        Bytes({0xF8, 0x88, 0x80, 0x80, 0x80}),        // 5-byte form
        Bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}),  // 6-byte form
        Bytes({0xFE}),
        Bytes({0xFF}),
    };
    for (const std::string& bytes : invalid) {
        SCOPED_TRACE(::testing::PrintToString(bytes));
        LogCapture capture;
        std::u16string wide = u"stale";
        EXPECT_EQ(Strings::Utf8ToWide(bytes, &wide), Status::ExternalFailure);
        EXPECT_TRUE(wide.empty());
        EXPECT_TRUE(
            capture.Contains("Function returned error status (Failure in an external software "
                             "component) because of system status (1113/"));
        wide = u"stale";
        EXPECT_EQ(Strings::Utf8ToWideRaw(bytes.data(), bytes.size(), &wide), Status::ExternalFailure);
        EXPECT_TRUE(wide.empty());
    }
}

TEST(StringsConversion, LoneSurrogatesAreRefused) {
    const std::vector<std::u16string> invalid = {
        std::u16string(1, char16_t{0xD800}),
        std::u16string(1, char16_t{0xDFFF}),
        std::u16string({char16_t{0xD83D}, u'a'}),
        std::u16string({char16_t{0xDE00}, char16_t{0xD83D}}),
        std::u16string({u'x', char16_t{0xD83D}, char16_t{0xDE00}, char16_t{0xD83D}}),
    };
    for (const std::u16string& units : invalid) {
        LogCapture capture;
        std::string narrow = "stale";
        EXPECT_EQ(Strings::WideToUtf8(units, &narrow), Status::ExternalFailure);
        EXPECT_TRUE(narrow.empty());
        EXPECT_TRUE(capture.Contains("because of system status (1113/"));
        char* text = nullptr;
        EXPECT_EQ(Strings::WideToUtf8Alloc(units.data(), units.size(), &text), Status::ExternalFailure);
        EXPECT_EQ(text, nullptr);
    }
}

TEST(StringsConversion, MissingArgumentsAreInvalidParameters) {
    LogCapture capture;
    std::u16string wide;
    std::string narrow;
    EXPECT_EQ(Strings::Utf8ToWideRaw(nullptr, 0, &wide), Status::InvalidParameter);
    EXPECT_EQ(Strings::Utf8ToWide("a", nullptr), Status::InvalidParameter);
    EXPECT_EQ(Strings::WideToUtf8Raw(nullptr, 0, &narrow), Status::InvalidParameter);
    char* text = nullptr;
    EXPECT_EQ(Strings::WideToUtf8Alloc(nullptr, 0, &text), Status::InvalidParameter);
    EXPECT_EQ(Strings::WideToUtf8Alloc(u"a", 1, nullptr), Status::InvalidParameter);
    char busy = 'x';
    text = &busy;
    EXPECT_EQ(Strings::WideToUtf8Alloc(u"a", 1, &text), Status::InvalidParameter);
    EXPECT_EQ(text, &busy);
    EXPECT_EQ(capture.Count("(Invalid parameter)"), 6u);
}

// ---- Escaping ------------------------------------------------------------------------

TEST(StringsEscape, JsonEscapeWritesEachRule) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {Bytes({0x41, 0x0A, 0x1F, 0x22, 0x5C, 0x2F, 0xC3, 0xA9}), "A\\n\\u001f\\\"\\\\/\xC3\xA9"},
        {Bytes({0x08, 0x09, 0x0C, 0x0D}), "\\b\\t\\f\\r"},
        {std::string("\0\x01\x1b", 3), "\\u0000\\u0001\\u001b"},
        {Bytes({0x7F, 0x80, 0xFF}), Bytes({0x7F, 0x80, 0xFF})},
        {"plain text / no escapes", "plain text / no escapes"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string out = "stale";
        ASSERT_EQ(Strings::JsonEscape(c.in.data(), c.in.size(), &out), Status::Success);
        EXPECT_EQ(out, c.out);
        out = "stale";
        ASSERT_EQ(Strings::JsonEscapeString(c.in, &out), Status::Success);
        EXPECT_EQ(out, c.out);
    }
}

TEST(StringsEscape, NeedsJsonEscapeOnlyForControlsQuoteAndBackslash) {
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        const bool expected = byte < 32 || byte == '"' || byte == '\\';
        EXPECT_EQ(Strings::NeedsJsonEscape(&c, 1), expected) << byte;
    }
    const std::string printable = "The quick brown fox / {} [] 0123456789 ~";
    EXPECT_FALSE(Strings::NeedsJsonEscape(printable.data(), printable.size()));
    LogCapture capture;
    EXPECT_FALSE(Strings::NeedsJsonEscape(nullptr, 3));
    std::string out;
    EXPECT_EQ(Strings::JsonEscape(nullptr, 3, &out), Status::InvalidParameter);
    EXPECT_EQ(capture.Count("(Invalid parameter)"), 2u);
}

TEST(StringsEscape, EscapeInvalidUtf8MarksEveryByteOutsideAStrictSequence) {
    struct Case {
        std::string in;
        std::string out;
        bool escaped;
    };
    const std::vector<Case> cases = {
        {Bytes({0xC3, 0xA9, 0x41}), Bytes({0xC3, 0xA9, 0x41}), false},
        {Bytes({0xC3, 0x41}), "\\xc3A", true},
        {Bytes({0xF0, 0x9F, 0x98}), "\\xf0\\x9f\\x98", true},
        {Bytes({0xF0, 0x9F, 0x98, 0x80}), Bytes({0xF0, 0x9F, 0x98, 0x80}), false},
        {std::string("a\0b", 3), std::string("a\0b", 3), false},
        {"a" + Bytes({0x80}) + "b", "a\\x80b", true},
        {Bytes({0xC0, 0x80}), "\\xc0\\x80", true},                        // overlong
        {Bytes({0xE0, 0x80, 0xAF}), "\\xe0\\x80\\xaf", true},             // overlong
        {Bytes({0xED, 0xA0, 0x80}), "\\xed\\xa0\\x80", true},             // surrogate
        {Bytes({0xF4, 0x90, 0x80, 0x80}), "\\xf4\\x90\\x80\\x80", true},  // above U+10FFFF
        {Bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), "\\xf8\\x88\\x80\\x80\\x80", true},
        {Bytes({0xFF, 0xE2, 0x82, 0xAC}), "\\xff\xE2\x82\xAC", true},  // damage does not hide what follows
        {"", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        std::string out = "stale";
        bool escaped = false;
        ASSERT_EQ(Strings::EscapeInvalidUtf8(c.in.data(), c.in.size(), &out, &escaped), Status::Success);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(escaped, c.escaped);
    }
    // The flag is only ever set.
    bool escaped = true;
    std::string out;
    ASSERT_EQ(Strings::EscapeInvalidUtf8("ok", 2, &out, &escaped), Status::Success);
    EXPECT_TRUE(escaped);
}

// ---- Numbers and byte text -----------------------------------------------------------

TEST(StringsNumbers, ParseHexTable) {
    struct Case {
        const char* text;
        Status status;
        uint64_t value;
    };
    const std::vector<Case> cases = {
        {"ffffffffffffffff", Status::Success, UINT64_MAX},
        {"1ffffffffffffffff", Status::Overflow, 0},
        {"00000000000000000000000000001", Status::Success, 1},
        {"DeadBeef", Status::Success, 0xDEADBEEF},
        {"0", Status::Success, 0},
        {"0x10", Status::InvalidInput, 0},
        {"-1", Status::InvalidInput, 0},
        {" 1", Status::InvalidInput, 0},
        {"1g", Status::InvalidInput, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t value = 12345;
        EXPECT_EQ(Strings::ParseHex64(c.text, std::strlen(c.text), &value), c.status);
        EXPECT_EQ(value, c.status == Status::Success ? c.value : 12345u);
    }
    uint64_t value = 0;
    EXPECT_EQ(Strings::ParseHex64("1", 0, &value), Status::InvalidParameter);
    EXPECT_EQ(Strings::ParseHex64(nullptr, 1, &value), Status::InvalidParameter);

    uint32_t small = 0;
    EXPECT_EQ(Strings::ParseHex32("ffffffff", 8, &small), Status::Success);
    EXPECT_EQ(small, UINT32_MAX);
    EXPECT_EQ(Strings::ParseHex32("000000000abc", 12, &small), Status::Success);
    EXPECT_EQ(small, 0xABCu);
    EXPECT_EQ(Strings::ParseHex32("100000000", 9, &small), Status::Overflow);
    EXPECT_EQ(small, 0xABCu);

    uint32_t decimal = 0;
    EXPECT_EQ(Strings::ParseUint32("4294967295", 10, &decimal), Status::Success);
    EXPECT_EQ(decimal, UINT32_MAX);
    EXPECT_EQ(Strings::ParseUint32("042", 3, &decimal), Status::InvalidInput);
    uint16_t port = 0;
    EXPECT_EQ(Strings::ParseUint16("65536", 5, &port), Status::Overflow);
}

TEST(StringsNumbers, HexAndBase64TextOfBytes) {
    const uint8_t bytes[] = {0x00, 0x0F, 0xA5, 0xFF, 0x10};
    std::string hex;
    ASSERT_EQ(Strings::ToHex(bytes, sizeof(bytes), &hex), Status::Success);
    EXPECT_EQ(hex, "000fa5ff10");

    char* text = nullptr;
    size_t length = 0;
    ASSERT_EQ(Strings::ToHexAlloc(bytes, sizeof(bytes), &text, &length), Status::Success);
    EXPECT_STREQ(text, "000fa5ff10");
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(Strings::ToHexAlloc(bytes, 1, &text), Status::InvalidParameter);  // out not null
    Memory::Free(text);
    text = nullptr;
    ASSERT_EQ(Strings::ToHexAlloc(bytes, 0, &text), Status::Success);
    EXPECT_STREQ(text, "");
    Memory::Free(text);
    EXPECT_EQ(Strings::ToHex(nullptr, 1, &hex), Status::InvalidParameter);

    std::string base64 = "kept";
    ASSERT_EQ(Strings::Base64EncodeBuffer(Buffer(), &base64), Status::Success);
    EXPECT_EQ(base64, "kept");
    ASSERT_EQ(Strings::Base64EncodeBuffer(Buffer(std::string_view("Ma")), &base64), Status::Success);
    EXPECT_EQ(base64, "TWE=");
}

// ---- Splitting -----------------------------------------------------------------------

TEST(StringsSplit, SplitDropsEmptyPieces) {
    std::vector<std::string> pieces;
    ASSERT_EQ(Strings::Split("a,,b,", ',', &pieces), Status::Success);
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(Strings::Split(",x", ',', &pieces), Status::Success);
    EXPECT_EQ(pieces, (std::vector<std::string>{"x"}));
    ASSERT_EQ(Strings::Split(",,,", ',', &pieces), Status::Success);
    EXPECT_TRUE(pieces.empty());

    pieces = {"kept"};
    LogCapture capture;
    EXPECT_EQ(Strings::Split("abc", ',', &pieces), Status::InvalidFormat);
    EXPECT_EQ(pieces, (std::vector<std::string>{"kept"}));
    EXPECT_EQ(Strings::Split("", ',', &pieces), Status::InvalidInput);
    EXPECT_EQ(pieces, (std::vector<std::string>{"kept"}));
    EXPECT_TRUE(capture.Contains("(Invalid format)"));
}

TEST(StringsSplit, SplitWideGoesThroughUtf8) {
    std::vector<std::u16string> pieces;
    ASSERT_EQ(Strings::SplitWide(u"x;\u00E9\U0001F600;;y", ';', &pieces), Status::Success);
    EXPECT_EQ(pieces, (std::vector<std::u16string>{u"x", u"\u00E9\U0001F600", u"y"}));

    pieces = {u"kept"};
    LogCapture capture;
    EXPECT_EQ(Strings::SplitWide(std::u16string({u'a', u';', char16_t{0xD800}}), ';', &pieces),
              Status::ExternalFailure);
    EXPECT_EQ(Strings::SplitWide(u"abc", ';', &pieces), Status::InvalidFormat);
    EXPECT_EQ(pieces, (std::vector<std::u16string>{u"kept"}));
}

TEST(StringsSplit, SplitMultiStringKeepsEmptyPiecesInside) {
    struct Case {
        std::u16string block;
        std::vector<std::u16string> pieces;
    };
    const std::vector<Case> cases = {
        {std::u16string(u"a\0\0b\0\0", 6), {u"a", u"", u"b"}},
        {std::u16string(u"one\0two\0\0", 9), {u"one", u"two"}},
        {std::u16string(u"one\0two", 7), {u"one", u"two"}},
        {std::u16string(u"a\0\0\0", 4), {u"a"}},
        {std::u16string(u"\0\0", 2), {}},
        {u"solo", {u"solo"}},
    };
    for (const Case& c : cases) {
        std::vector<std::u16string> pieces = {u"stale"};
        ASSERT_EQ(Strings::SplitMultiString(c.block.data(), c.block.size(), &pieces), Status::Success);
        EXPECT_EQ(pieces, c.pieces);
    }
    LogCapture capture;
    std::vector<std::u16string> pieces;
    EXPECT_EQ(Strings::SplitMultiString(u"a", 0, &pieces), Status::InvalidParameter);
    EXPECT_EQ(Strings::SplitMultiString(nullptr, 2, &pieces), Status::InvalidParameter);
}

TEST(StringsTokenizer, YieldsEmptyTokensBetweenAndAfterDelimiters) {
    StringTokenizer tokenizer(std::string("a,b,"));
    std::vector<std::string> tokens;
    while (const char* token = tokenizer.Next(",")) tokens.emplace_back(token);
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", ""}));
    EXPECT_TRUE(tokenizer.IsExhausted());

    tokenizer.Assign("x::::y");
    const char* first = tokenizer.Next("::");
    const char* second = tokenizer.Next("::");
    const char* third = tokenizer.Next("::");
    EXPECT_STREQ(first, "x");  // earlier tokens stay valid
    EXPECT_STREQ(second, "");
    EXPECT_STREQ(third, "y");
    EXPECT_EQ(tokenizer.Next("::"), nullptr);

    StringTokenizer empty{std::string()};
    EXPECT_STREQ(empty.Next("."), "");
    EXPECT_EQ(empty.Next("."), nullptr);

    StringTokenizer whole("no-dot");
    EXPECT_STREQ(whole.Next("."), "no-dot");
    EXPECT_EQ(whole.Next("."), nullptr);
}

TEST(StringsTokenizer, MisuseIsLoggedAndNeverReadsOutside) {
    LogCapture capture;
    StringTokenizer defaulted;
    EXPECT_TRUE(defaulted.IsExhausted());
    EXPECT_EQ(defaulted.Next(","), nullptr);

    const char* nullText = nullptr;
    StringTokenizer fromNull(nullText);
    EXPECT_TRUE(fromNull.IsExhausted());
    EXPECT_EQ(fromNull.Next(","), nullptr);
    EXPECT_EQ(capture.Count("(Unexpected failure)"), 1u);

    StringTokenizer tokenizer("a.b");
    EXPECT_EQ(tokenizer.Next(nullptr), nullptr);
    EXPECT_STREQ(tokenizer.Next(""), "a.b");  // not advanced
    EXPECT_STREQ(tokenizer.Next("."), "a");
    EXPECT_EQ(capture.Count("(Unexpected failure)"), 3u);
}

// ---- Editing and searching -----------------------------------------------------------

TEST(StringsEdit, TrimAndRemoveWhitespace) {
    struct Case {
        const char* in;
        bool leading;
        bool trailing;
        const char* out;
    };
    const std::vector<Case> cases = {
        {"   ", true, true, ""},
        {"   ", false, true, ""},
        {"   ", true, false, ""},
        {" \t a b \r\n", true, false, "a b \r\n"},
        {" \t a b \r\n", false, true, " \t a b"},
        {" \t a b \r\n", true, true, "a b"},
        {" \t a b \r\n", false, false, " \t a b \r\n"},
        {"", true, true, ""},
        {"\va\v", true, true, "\va\v"},  // only tab, line feed, carriage return, space
    };
    for (const Case& c : cases) {
        std::string text = c.in;
        ASSERT_EQ(Strings::TrimInPlace(text.data(), c.leading, c.trailing), Status::Success);
        EXPECT_STREQ(text.c_str(), c.out);
    }

    char spaced[] = " a\tb\nc\r d ";
    ASSERT_EQ(Strings::RemoveWhitespaceInPlace(spaced), Status::Success);
    EXPECT_STREQ(spaced, "abcd");

    std::string out;
    ASSERT_EQ(Strings::RemoveWhitespace(std::string("a b\0c d", 7), &out), Status::Success);
    EXPECT_EQ(out, "ab");
    LogCapture capture;
    EXPECT_EQ(Strings::RemoveWhitespace("", &out), Status::InvalidInput);
    EXPECT_EQ(Strings::TrimInPlace(nullptr, true, true), Status::InvalidParameter);
    EXPECT_EQ(Strings::RemoveWhitespaceInPlace(nullptr), Status::InvalidParameter);
}

TEST(StringsEdit, ReplaceAllDoesNotRescanReplacements) {
    std::string text = "aaa";
    ASSERT_EQ(Strings::ReplaceAll(&text, "a", "aa"), Status::Success);
    EXPECT_EQ(text, "aaaaaa");
    text = "a.b.c";
    ASSERT_EQ(Strings::ReplaceAll(&text, ".", ""), Status::Success);
    EXPECT_EQ(text, "abc");
    text = "\\SystemRoot\\x";
    ASSERT_EQ(Strings::ReplaceAll(&text, "\\SystemRoot", "%SYSTEMROOT%"), Status::Success);
    EXPECT_EQ(text, "%SYSTEMROOT%\\x");

    // Pattern and replacement may view the text being changed.
    text = "ab";
    ASSERT_EQ(Strings::ReplaceAll(&text, std::string_view(text).substr(0, 1), text), Status::Success);
    EXPECT_EQ(text, "abb");

    std::u16string wide = u"C:\\a\\b";
    ASSERT_EQ(Strings::ReplaceAllW(&wide, u"\\", u"/"), Status::Success);
    EXPECT_EQ(wide, u"C:/a/b");

    LogCapture capture;
    EXPECT_EQ(Strings::ReplaceAll(&text, "", "x"), Status::InvalidInput);
    EXPECT_EQ(Strings::ReplaceAllW(&wide, u"", u"x"), Status::InvalidInput);
    EXPECT_EQ(text, "abb");
}

TEST(StringsEdit, AffixTests) {
    struct Case {
        std::string text;
        std::string affix;
        bool starts;
        bool ends;
    };
    const std::vector<Case> cases = {
        {"https://host", "https://", true, false},
        {"file.log", ".log", false, true},
        {"abc", "abc", true, true},
        {"ab", "abc", false, false},
        {"abc", "ABC", false, false},
        // strncmp semantics: a zero byte inside ends the comparison.
        {std::string("ab\0x", 4), std::string("ab\0y", 4), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.affix);
        EXPECT_EQ(Strings::StartsWith(c.text, c.affix), c.starts);
        EXPECT_EQ(Strings::EndsWith(c.text, c.affix), c.ends);
    }
    LogCapture capture;
    EXPECT_FALSE(Strings::StartsWith("abc", ""));
    EXPECT_FALSE(Strings::EndsWith("", ""));
    bool result = true;
    EXPECT_EQ(Strings::StartsWithRaw("abc", 0, "a", 1, &result), Status::InvalidParameter);
    EXPECT_EQ(Strings::EndsWithRaw("abc", 3, nullptr, 1, &result), Status::InvalidParameter);
    EXPECT_EQ(capture.Count("(Invalid parameter)"), 4u);
}

TEST(StringsEdit, MemFindFindsPatternsWhollyInsideTheRange) {
    const char data[] = {'M', 'Z', 0, 'P', 'E', 0, 0, 'P', 'E', 'X'};
    const auto* at = static_cast<const char*>(Strings::MemFind(data, sizeof(data), "PEX", 3));
    EXPECT_EQ(at, data + 7);
    EXPECT_EQ(Strings::MemFind(data, sizeof(data), "PE\0", 3), data + 3);
    EXPECT_EQ(Strings::MemFind(data, 9, "PEX", 3), nullptr);  // would run past the range
    EXPECT_EQ(Strings::MemFind(data, 2, "MZ\0", 3), nullptr);
    EXPECT_EQ(Strings::MemFind(data, sizeof(data), "", 0), data);
    EXPECT_EQ(Strings::MemFind(nullptr, 4, "a", 1), nullptr);
    EXPECT_EQ(Strings::MemFind(data, sizeof(data), nullptr, 0), nullptr);
}

TEST(StringsEdit, CopyWideRefusesWhatDoesNotFit) {
    char16_t destination[8];
    std::fill(std::begin(destination), std::end(destination), u'#');
    LogCapture capture;
    EXPECT_EQ(Strings::CopyWide(destination, 5, u"ab\u00E9de"), Status::TooBig);
    EXPECT_TRUE(
        capture.Contains("Destination is too small (5) for src [ab\xC3\xA9"
                         "de]"));
    EXPECT_EQ(capture.Lines().back().level, Logging::Warning);
    EXPECT_EQ(destination[0], u'#');

    ASSERT_EQ(Strings::CopyWide(destination, 6, u"ab\u00E9de"), Status::Success);
    EXPECT_EQ(std::u16string(destination), u"ab\u00E9de");
    EXPECT_EQ(destination[6], u'#');

    EXPECT_EQ(Strings::CopyWide(destination, 0, u""), Status::TooBig);
    EXPECT_EQ(Strings::CopyWide(nullptr, 4, u"a"), Status::UnexpectedFailure);
    EXPECT_EQ(Strings::CopyWide(destination, 4, nullptr), Status::UnexpectedFailure);
}

// ---- Environment ---------------------------------------------------------------------

class StringsEnvironment : public ::testing::Test {
protected:
    void SetUp() override { setenv("CORVANE_STRINGS_TEST", "/opt/v\xC3\xA9", 1); }
    void TearDown() override { unsetenv("CORVANE_STRINGS_TEST"); }
};

TEST_F(StringsEnvironment, ExpandsSetVariablesAndKeepsTheRest) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"%CORVANE_STRINGS_TEST%/bin", "/opt/v\xC3\xA9/bin"},
        {"%corvane_strings_test%", "/opt/v\xC3\xA9"},  // names ignore ASCII case
        {"%CORVANE_UNSET_VARIABLE%/x", "%CORVANE_UNSET_VARIABLE%/x"},
        {"%CORVANE_UNSET_VARIABLE%CORVANE_STRINGS_TEST%", "%CORVANE_UNSET_VARIABLE/opt/v\xC3\xA9"},
        {"100% sure", "100% sure"},
        {"%%", "%%"},
        {"a%CORVANE_STRINGS_TEST%%CORVANE_STRINGS_TEST%", "a/opt/v\xC3\xA9/opt/v\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string out;
        ASSERT_EQ(Strings::ExpandEnvironment(c.in, &out), Status::Success);
        EXPECT_EQ(out, c.out);
    }

    std::u16string wide = u"%CORVANE_STRINGS_TEST%\\\u00E9";
    ASSERT_EQ(Strings::ExpandEnvironment(wide, &wide), Status::Success);  // in place
    EXPECT_EQ(wide, u"/opt/v\u00E9\\\u00E9");
}

TEST_F(StringsEnvironment, RefusesEmptyAndUntranslatableText) {
    LogCapture capture;
    std::u16string wide;
    EXPECT_EQ(Strings::ExpandEnvironment(std::u16string(), &wide), Status::InvalidParameter);
    EXPECT_EQ(Strings::ExpandEnvironment(std::u16string(1, char16_t{0xDC00}), &wide),
              Status::ExternalFailure);
    setenv("CORVANE_STRINGS_TEST", "\xFF", 1);
    wide = u"kept";
    EXPECT_EQ(Strings::ExpandEnvironment(u"%CORVANE_STRINGS_TEST%", &wide), Status::ExternalFailure);
    EXPECT_EQ(wide, u"kept");
    EXPECT_TRUE(capture.Contains("because of system status (1113/"));
}

// ---- ASCII case folding --------------------------------------------------------------

TEST(StringsCase, FoldsAsciiLettersOnly) {
    std::string narrow =
        "\xC3\x84"
        "B-Z[a]";  // Ä B - Z [ a ]
    Strings::ToLowerAsciiInPlace(&narrow);
    EXPECT_EQ(narrow,
              "\xC3\x84"
              "b-z[a]");
    std::u16string wide = u"\u00C4B\u00C9\u0130Q";
    Strings::ToLowerAsciiInPlace(&wide);
    EXPECT_EQ(wide, u"\u00C4b\u00C9\u0130q");

    EXPECT_EQ(Strings::CompareNoCase("Program Files", "PROGRAM files"), 0);
    EXPECT_LT(Strings::CompareNoCase("a", "B"), 0);
    EXPECT_LT(Strings::CompareNoCase("[", "A"), 0);  // compared as lower case, like _stricmp
    EXPECT_GT(Strings::CompareNoCase("ab", "A"), 0);
    EXPECT_NE(Strings::CompareNoCase("\xC3\xA9", "\xC3\x89"), 0);  // é and É differ
    EXPECT_GT(Strings::CompareNoCase("\xC3\xA9", "z"), 0);         // bytes compare unsigned
    EXPECT_EQ(Strings::CompareNoCase(u"C:\\WINDOWS", u"c:\\windows"), 0);
    EXPECT_NE(Strings::CompareNoCase(u"\u00C4", u"\u00E4"), 0);
    EXPECT_LT(Strings::CompareNoCase(nullptr, "a"), 0);
    EXPECT_EQ(Strings::CompareNoCase(static_cast<const char*>(nullptr), nullptr), 0);

    EXPECT_TRUE(Strings::EqualsNoCase(std::string_view("HeLLo"), std::string_view("hello")));
    EXPECT_FALSE(Strings::EqualsNoCase(std::string_view("hello"), std::string_view("hell")));
    EXPECT_FALSE(Strings::EqualsNoCase(std::u16string_view(u"\u00C4"), std::u16string_view(u"\u00E4")));
}

TEST(StringsCase, FindNoCase) {
    const char* path = "C:\\Windows\\System32\\ntdll.dll";
    EXPECT_EQ(Strings::FindNoCase(path, "SYSTEM32"), path + 11);
    EXPECT_EQ(Strings::FindNoCase(path, "NTDLL.DLL"), path + 20);
    EXPECT_EQ(Strings::FindNoCase(path, "ntdll.dllx"), nullptr);
    EXPECT_EQ(Strings::FindNoCase(path, ""), path);
    const char* repeated = "aaab";
    EXPECT_EQ(Strings::FindNoCase(repeated, "AAB"), repeated + 1);
    EXPECT_EQ(Strings::FindNoCase(static_cast<const char*>(nullptr), "a"), nullptr);

    const char16_t* wide = u"\\SystemRoot\\\u00C4x";
    EXPECT_EQ(Strings::FindNoCase(wide, u"systemroot"), wide + 1);
    EXPECT_EQ(Strings::FindNoCase(wide, u"\u00E4X"), nullptr);  // Ä is not folded
    EXPECT_EQ(Strings::FindNoCase(wide, u"\u00C4X"), wide + 12);
}

}  // namespace
}  // namespace gardelin

namespace gardelin {
namespace {

// A byte that is not UTF-8 in a file name must not let a program run unscored: were the
// driver's process records to make it U+00xx and its file records sign-extend it to U+FFxx,
// neither would map back to the file when the agent opened it, and valid UTF-8 must survive
// file records too. Every name must come back as the very bytes it went out as.
TEST(StringsFileNames, EveryNameRoundTripsAndValidUtf8IsKept) {
    const std::string hostile[] = {
        std::string("/t/bad\xff.exe"),
        std::string("/t/\xc3\x28 two\x80\x80 lead\xc0\xaf overlong\xed\xa0\x80 surrogate\xf4\x90\x80\x80 high"),
        "/t/caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80.exe",  // valid two-, three- and four-byte UTF-8
        "/t/new\nline \"quoted\" 'single' back\\slash\\x.bin",
        std::string("/t/trail\xe2\x82"),  // a sequence cut by the end of the name
        "/" + std::string(4000, 'a') + "\xfe",
    };
    for (const std::string& name : hostile) {
        const std::u16string wide = Strings::FileNameToWide(name);
        std::string back;
        ASSERT_EQ(Strings::WideToFileName(wide, &back), Status::Success) << name;
        EXPECT_EQ(back, name);
        std::u16string strict;
        const bool valid = Strings::Utf8ToWide(name, &strict) == Status::Success;
        // Valid UTF-8 is its own characters; anything else is escaped, and only that.
        if (valid) {
            EXPECT_EQ(wide, strict) << name;
        }
        EXPECT_EQ(Strings::HasOnlyFileNameEscapes(wide), !valid) << name;
    }
    EXPECT_EQ(Strings::FileNameToWide("a\xff"), std::u16string(u"a\xdcff"));

    // Lone surrogates the mapping never makes do not stand for bytes.
    std::string out = "stale";
    for (const char16_t lone : {char16_t(0xD800), char16_t(0xDC7F), char16_t(0xDD00)}) {
        const std::u16string text{u'a', lone};
        EXPECT_NE(Strings::WideToFileName(text, &out), Status::Success);
        EXPECT_TRUE(out.empty());
        EXPECT_FALSE(Strings::HasOnlyFileNameEscapes(text));
    }
}

}  // namespace
}  // namespace gardelin
