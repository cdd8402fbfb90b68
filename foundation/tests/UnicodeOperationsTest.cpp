#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/Buffer.h"
#include "foundation/Unicode.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using E = UnicodeEncoding;
using CaseMode = Unicode::CaseMode;
using Unit = Unicode::PositionUnit;

constexpr E kAllEncodings[] = {E::Utf8, E::Utf16LE, E::Utf16BE, E::Utf32LE, E::Utf32BE};

// A text in any encoding (conversion itself is covered by the transcoder and getter tests).
Unicode Make(E encoding, const std::u32string& text) {
    Unicode made(text.data(), text.size() * sizeof(char32_t), E::Utf32LE);
    EXPECT_EQ(made.ConvertTo(encoding, false), Status::Success);
    return made;
}

std::string Utf8(const Unicode& text) {
    return text.GetUtf8(false);
}

TEST(UnicodeSeek, CharactersAndEnd) {
    for (E encoding : kAllEncodings) {
        SCOPED_TRACE(Unicode::EncodingName(encoding));
        const Unicode text = Make(encoding, U"a\u00e9\U0001F600");
        EXPECT_EQ(text.CodePointAt(0, Unit::Character), 0x61u);
        EXPECT_EQ(text.CodePointAt(1, Unit::Character), 0xE9u);
        EXPECT_EQ(text.CodePointAt(2, Unit::Character), 0x1F600u);
        testing::LogCapture capture;
        EXPECT_EQ(text.CodePointAt(3, Unit::Character), 0u);
        EXPECT_TRUE(capture.Contains("(Unicode conversion failed)"));
    }

    const Unicode text("a\xC3\xA9");  // two characters in three bytes
    uint32_t codePoint = 0;
    size_t offset = 0;
    bool noCharacter = false;
    ASSERT_EQ(text.Seek(1, Unit::Character, &codePoint, &offset, &noCharacter), Status::Success);
    EXPECT_EQ(offset, 1u);
    EXPECT_FALSE(noCharacter);
    ASSERT_EQ(text.Seek(2, Unit::Character, &codePoint, &offset, &noCharacter), Status::Success);
    EXPECT_EQ(offset, 3u);
    EXPECT_TRUE(noCharacter);
    // Between the character count and the code-unit length: the walk runs out.
    EXPECT_EQ(text.Seek(3, Unit::Character, &codePoint, &offset, &noCharacter), Status::OutOfRange);
    // Beyond the code-unit length in either unit.
    EXPECT_EQ(text.Seek(4, Unit::Character, &codePoint, &offset, &noCharacter), Status::OutOfRange);
    EXPECT_EQ(text.Seek(4, Unit::CodeUnit, &codePoint, &offset, &noCharacter), Status::OutOfRange);
    EXPECT_EQ(text.Seek(0, static_cast<Unit>(2), &codePoint, &offset, &noCharacter),
              Status::UnexpectedFailure);
    EXPECT_EQ(text.Seek(0, Unit::Character, nullptr, &offset, &noCharacter), Status::InvalidParameter);
}

TEST(UnicodeSeek, CursorWalksForwardAndWarnsBackwards) {
    const Unicode text = Make(E::Utf16LE, U"0123\U0001F6005678");
    EXPECT_EQ(text.CodePointAt(5, Unit::Character), U'5');
    Unicode::Cursor cursor = text.GetCursor();
    EXPECT_TRUE(cursor.valid);
    EXPECT_EQ(cursor.index, 5u);
    EXPECT_EQ(cursor.byteOffset, 12u);  // the pair counts as one character of two units
    {
        testing::LogCapture capture;
        EXPECT_EQ(text.CodePointAt(7, Unit::Character), U'7');  // forward from the cursor
        EXPECT_FALSE(capture.Contains("Non-linear value access"));
        EXPECT_EQ(text.CodePointAt(3, Unit::Character), U'3');
        EXPECT_EQ(capture.Count("Non-linear value access (performance risk)"), 1u);
    }
    // Code-unit mode neither uses nor moves the cursor.
    EXPECT_EQ(text.CodePointAt(4, Unit::CodeUnit), 0xD83Du);
    EXPECT_EQ(text.GetCursor().index, 3u);
}

TEST(UnicodeSeek, CodeUnitsInTheirByteOrder) {
    const Unicode be = Make(E::Utf16BE, U"AB");
    EXPECT_EQ(be.CodePointAt(1, Unit::CodeUnit), 0x42u);
    const Unicode be32 = Make(E::Utf32BE, U"\U0001F600");
    EXPECT_EQ(be32.CodePointAt(0, Unit::CodeUnit), 0x1F600u);
    const Unicode utf8("\xC3\xA9");
    EXPECT_EQ(utf8.CodePointAt(1, Unit::CodeUnit), 0xA9u);
    uint32_t codePoint = 1;
    size_t offset = 0;
    bool noCharacter = false;
    ASSERT_EQ(utf8.Seek(2, Unit::CodeUnit, &codePoint, &offset, &noCharacter), Status::Success);
    EXPECT_TRUE(noCharacter);
    EXPECT_EQ(codePoint, 0u);

    Unicode unset;
    EXPECT_EQ(unset.Seek(0, Unit::CodeUnit, &codePoint, &offset, &noCharacter), Status::UnexpectedFailure);
    ASSERT_EQ(unset.Seek(0, Unit::Character, &codePoint, &offset, &noCharacter), Status::Success);
    EXPECT_TRUE(noCharacter);
}

TEST(UnicodeSeek, UndecodableUnitsCountAsOneCharacterAndWarnOnce) {
    const Unicode text(
        std::string("\xFF\xFF\xFF\xFF"
                    "b"));
    testing::LogCapture capture;
    EXPECT_EQ(text.CodePointAt(4, Unit::Character), U'b');
    EXPECT_EQ(capture.Count("Error encountered in Unicode string"), 1u);
    capture.Clear();
    uint32_t codePoint = 0;
    size_t offset = 0;
    bool noCharacter = false;
    ASSERT_EQ(text.Seek(0, Unit::Character, &codePoint, &offset, &noCharacter), Status::Success);
    EXPECT_EQ(codePoint, 0xFFFDu);
    EXPECT_TRUE(noCharacter);
}

TEST(UnicodeEdit, InsertAdoptsEncodingAndConverts) {
    Unicode text;
    ASSERT_EQ(text.Insert(0, Make(E::Utf32BE, U"x\u00e9"), Unit::Character), Status::Success);
    EXPECT_EQ(text.GetEncoding(), E::Utf32BE);
    ASSERT_EQ(text.Insert(1, Unicode("-"), Unit::Character), Status::Success);
    EXPECT_EQ(Utf8(text), "x-\xC3\xA9");
    EXPECT_EQ(text.GetEncoding(), E::Utf32BE);

    // A failed insertion into an unset text leaves it unset.
    Unicode unset;
    EXPECT_EQ(unset.Insert(3, Unicode(u""), Unit::Character), Status::OutOfRange);
    EXPECT_EQ(unset.GetEncoding(), E::Unset);

    // Inserting a text into itself.
    Unicode self("ab");
    ASSERT_EQ(self.Insert(1, self, Unit::CodeUnit), Status::Success);
    EXPECT_EQ(Utf8(self), "aabb");

    // The insertion point in characters of a UTF-8 text.
    Unicode utf8("\xC3\xA9\xC3\xA9");
    ASSERT_EQ(utf8.Insert(1, Unicode(u"|"), Unit::Character), Status::Success);
    EXPECT_EQ(Utf8(utf8), "\xC3\xA9|\xC3\xA9");
    EXPECT_FALSE(utf8.GetCursor().valid);
}

TEST(UnicodeEdit, AppendAcrossEncodings) {
    Unicode text("path/");
    ASSERT_EQ(text.Append(Unicode(u"\u00e9t\u00e9")), Status::Success);
    EXPECT_EQ(text.GetEncoding(), E::Utf8);
    EXPECT_EQ(Utf8(text), "path/\xC3\xA9t\xC3\xA9");

    // Not valid UTF-16: the conversion's failure, the text unchanged.
    const std::u16string lone = {u'x', static_cast<char16_t>(0xD800)};
    EXPECT_EQ(text.Append(Unicode(lone)), Status::ConversionFailure);
    EXPECT_EQ(Utf8(text), "path/\xC3\xA9t\xC3\xA9");

    Unicode wide(u"a");
    ASSERT_EQ(wide.Append(Make(E::Utf32LE, U"\U0001F600")), Status::Success);
    EXPECT_EQ(wide.Length(false), 3u);
    EXPECT_EQ(wide.GetUtf16LE(false), u"a\U0001F600");
}

TEST(UnicodeEdit, Erase) {
    Unicode unset;
    EXPECT_EQ(unset.Erase(0, 0, Unit::Character), Status::Success);
    EXPECT_EQ(unset.Erase(0, 1, Unit::Character), Status::OutOfRange);
    EXPECT_EQ(unset.Erase(1, 0, Unit::CodeUnit), Status::OutOfRange);

    for (E encoding : kAllEncodings) {
        SCOPED_TRACE(Unicode::EncodingName(encoding));
        Unicode text = Make(encoding, U"a\u00e9\u20ac\U0001F600b");
        ASSERT_EQ(text.Erase(1, 3, Unit::Character), Status::Success);
        EXPECT_EQ(Utf8(text), "ab");
        EXPECT_EQ(text.Erase(1, 5, Unit::Character), Status::OutOfRange);
        EXPECT_EQ(Utf8(text), "ab");
    }
    Unicode text("abcdef");
    ASSERT_EQ(text.Erase(2, 2, Unit::CodeUnit), Status::Success);
    EXPECT_EQ(Utf8(text), "abef");
    EXPECT_EQ(text.Erase(3, 2, Unit::CodeUnit), Status::OutOfRange);
    EXPECT_EQ(text.Erase(1, SIZE_MAX, Unit::CodeUnit), Status::OutOfRange);
    EXPECT_EQ(text.Erase(1, SIZE_MAX, Unit::Character), Status::OutOfRange);
    EXPECT_EQ(text.Erase(1, 1, static_cast<Unit>(5)), Status::UnexpectedFailure);
    EXPECT_EQ(Utf8(text), "abef");
}

TEST(UnicodeEdit, ReplaceAndTruncate) {
    Unicode text = Make(E::Utf16BE, U"C:\\Windows\\x");
    ASSERT_EQ(text.Replace(3, 7, Unicode("Temp"), Unit::Character), Status::Success);
    EXPECT_EQ(Utf8(text), "C:\\Temp\\x");
    // A replacement that cannot be converted leaves the text whole.
    EXPECT_EQ(text.Replace(0, 2, Unicode("\xFF"), Unit::Character), Status::ConversionFailure);
    EXPECT_EQ(Utf8(text), "C:\\Temp\\x");

    Unicode cut = Make(E::Utf8, U"\u00e9\u00e9\u00e9\u00e9");
    ASSERT_EQ(cut.Truncate(2, Unit::Character), Status::Success);
    EXPECT_EQ(cut.ByteLength(false), 4u);
    const Unicode::Cursor cursor = cut.GetCursor();
    EXPECT_TRUE(cursor.valid);
    EXPECT_EQ(cursor.index, 2u);
    EXPECT_EQ(cursor.byteOffset, 4u);
    ASSERT_EQ(cut.Truncate(2, Unit::CodeUnit), Status::Success);
    EXPECT_EQ(Utf8(cut), "\xC3\xA9");
    EXPECT_FALSE(cut.GetCursor().valid);
    EXPECT_EQ(cut.Truncate(5, Unit::Character), Status::OutOfRange);
    Unicode unset;
    EXPECT_EQ(unset.Truncate(0, Unit::CodeUnit), Status::Success);
}

TEST(UnicodeFind, Table) {
    struct Case {
        std::u32string text;
        std::u32string needle;
        CaseMode mode;
        int64_t units;  // position in code units of UTF-8
        int64_t characters;
    } cases[] = {
        {U"a\u00e9_b", U"_b", CaseMode::Exact, 3, 2},
        {U"a\u00e9_b", U"", CaseMode::Exact, 0, 0},
        {U"a\u00e9_b", U"x", CaseMode::Exact, -1, -1},
        {U"Program Files", U"FILES", CaseMode::IgnoreCase, 8, 8},
        {U"Program Files", U"FILES", CaseMode::Exact, -1, -1},
        {U"\u00c4pfel", U"\u00e4", CaseMode::IgnoreCase, -1, -1},  // only A-Z fold
        {U"\U0001F600\U0001F600x", U"x", CaseMode::Exact, 8, 2},
        {std::u32string(U"abc\0xyz", 7), U"xyz", CaseMode::Exact, -1, -1},  // the search stops at the zero
    };
    for (const auto& c : cases) {
        // Text and needle in different encodings: the needle is brought into the text's.
        const Unicode utf8 = Make(E::Utf8, c.text);
        const Unicode needle = Make(E::Utf32BE, c.needle);
        EXPECT_EQ(utf8.Find(needle, c.mode, Unit::CodeUnit), c.units) << utf8.GetUtf8(true);
        EXPECT_EQ(utf8.Find(needle, c.mode, Unit::Character), c.characters) << utf8.GetUtf8(true);
        for (E encoding : {E::Utf16LE, E::Utf16BE, E::Utf32LE}) {
            EXPECT_EQ(Make(encoding, c.text).Find(needle, c.mode, Unit::Character), c.characters)
                << Unicode::EncodingName(encoding) << " " << utf8.GetUtf8(true);
        }
    }
}

TEST(UnicodeFind, Failures) {
    testing::LogCapture capture;
    EXPECT_EQ(Unicode().Find(Unicode("a"), CaseMode::Exact, Unit::CodeUnit), -1);
    EXPECT_TRUE(capture.Contains("(Not found)"));
    EXPECT_EQ(Unicode().Find(Unicode(""), CaseMode::Exact, Unit::CodeUnit), 0);
    capture.Clear();
    // A needle that cannot be brought into the text's encoding.
    EXPECT_EQ(Unicode("abc").Find(Unicode(std::u16string{static_cast<char16_t>(0xD800)}), CaseMode::Exact,
                                  Unit::CodeUnit),
              -1);
    EXPECT_TRUE(capture.Contains("(Conversion failure)"));
    EXPECT_EQ(Unicode("abc").Find(Unicode("b"), CaseMode::Exact, static_cast<Unit>(3)), -1);
}

TEST(UnicodeAffix, StartsAndEnds) {
    EXPECT_TRUE(Unicode().StartsWith(Unicode(""), CaseMode::Exact));
    EXPECT_TRUE(Unicode().EndsWith(Unicode(), CaseMode::Exact));
    EXPECT_FALSE(Unicode().StartsWith(Unicode("a"), CaseMode::Exact));
    EXPECT_FALSE(Unicode("ab").EndsWith(Unicode("xab"), CaseMode::Exact));
    EXPECT_FALSE(Unicode("ab").StartsWith(Unicode("a"), static_cast<CaseMode>(0)));

    for (E encoding : kAllEncodings) {
        SCOPED_TRACE(Unicode::EncodingName(encoding));
        const Unicode text = Make(encoding, U"Program\u00e9.EXE");
        EXPECT_TRUE(text.StartsWith(Unicode("PROG"), CaseMode::IgnoreCase));
        EXPECT_FALSE(text.StartsWith(Unicode("PROG"), CaseMode::Exact));
        EXPECT_TRUE(text.StartsWith(Unicode(u"Program\u00e9"), CaseMode::Exact));
        // The suffix is compared at the last code units of the text, never past its end.
        EXPECT_TRUE(text.EndsWith(Unicode(".exe"), CaseMode::IgnoreCase));
        EXPECT_FALSE(text.EndsWith(Unicode(".exe"), CaseMode::Exact));
        EXPECT_TRUE(text.EndsWith(Make(E::Utf32BE, U"\u00e9.EXE"), CaseMode::Exact));
        EXPECT_FALSE(text.EndsWith(Unicode("Program"), CaseMode::Exact));
        EXPECT_TRUE(text.EndsWith(text, CaseMode::Exact));
    }
}

TEST(UnicodeLower, AsciiOnlyInEveryEncoding) {
    for (E encoding : kAllEncodings) {
        SCOPED_TRACE(Unicode::EncodingName(encoding));
        Unicode text = Make(encoding, U"\u00c4B\u0130Z@[\U0001F600");
        text.ToLower();
        EXPECT_EQ(text.GetEncoding(), encoding);
        EXPECT_EQ(text.GetUtf32LE(false), U"\u00c4b\u0130z@[\U0001F600");
    }
    Unicode unset;
    unset.ToLower();
    EXPECT_EQ(unset.GetEncoding(), E::Unset);
}

TEST(UnicodeExpand, EnvironmentReferences) {
    ASSERT_EQ(setenv("GARDELIN_UNICODE_TEST_ROOT", "/opt/\xC3\xA9", 1), 0);
    unsetenv("GARDELIN_UNICODE_TEST_MISSING");
    for (E encoding : kAllEncodings) {
        SCOPED_TRACE(Unicode::EncodingName(encoding));
        Unicode text = Make(encoding, U"%gardelin_unicode_test_root%/bin:%GARDELIN_UNICODE_TEST_MISSING%");
        text.ExpandEnvironmentVariables();
        EXPECT_EQ(text.GetEncoding(), encoding);
        EXPECT_EQ(Utf8(text), "/opt/\xC3\xA9/bin:%GARDELIN_UNICODE_TEST_MISSING%");
    }
    Unicode corrupt(std::u16string{u'%', static_cast<char16_t>(0xD800), u'%'});
    corrupt.ExpandEnvironmentVariables();
    EXPECT_EQ(corrupt.Length(false), 3u);
    Unicode unset;
    unset.ExpandEnvironmentVariables();
    EXPECT_EQ(unset.GetEncoding(), E::Unset);
    unsetenv("GARDELIN_UNICODE_TEST_ROOT");
}

TEST(UnicodeFormat, NarrowAndWide) {
    Unicode text = Make(E::Utf32BE, U"old");
    ASSERT_EQ(text.Format("%s-%d", "\xC3\xA9", 42), Status::Success);
    EXPECT_EQ(text.GetEncoding(), E::Utf8);
    EXPECT_EQ(Utf8(text), "\xC3\xA9-42");
    ASSERT_EQ(text.FormatW("%s-%u", "\xC3\xA9", 7u), Status::Success);
    EXPECT_EQ(text.GetEncoding(), E::Utf16LE);
    EXPECT_EQ(text.GetUtf16LE(false), u"\u00e9-7");

    const char* nullFormat = nullptr;
    EXPECT_EQ(text.FormatV(nullFormat, nullptr), Status::InvalidParameter);
    EXPECT_EQ(text.GetUtf16LE(false), u"\u00e9-7");
    // Formatted bytes that are not UTF-8 cannot become UTF-16.
    EXPECT_EQ(text.FormatW("%s", "\xFF"), Status::ImproperFormatString);
    EXPECT_EQ(text.GetUtf16LE(false), u"\u00e9-7");
}

}  // namespace
}  // namespace gardelin
