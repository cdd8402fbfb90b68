#include <gtest/gtest.h>

#include <random>
#include <string>

#include "datamodel/MsgpackExtract.h"
#include "datamodel/tests/MsgpackTestSupport.h"
#include "foundation/Buffer.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using Msgpack::ExtractFields;
using Msgpack::IntegerValues;
using Msgpack::KeySet;
using Msgpack::StringValues;
using testing::B;
using testing::Bytes;
using testing::Concat;
using testing::Packer;

// One call with the usual outputs; keptCount starts at a marker value.
struct Extraction {
    KeySet excluded;
    KeySet collected;
    IntegerValues integers;
    StringValues strings;
    uint32_t kept = 12345;

    Status Run(const Bytes& input) {
        return ExtractFields(&kept, input.data(), input.size(), excluded, &collected, &integers, &strings);
    }
};

TEST(MsgpackExtract, EmptyInputSucceedsWithoutTouchingTheCount) {
    Extraction e;
    EXPECT_EQ(e.Run({}), Status::Success);
    EXPECT_EQ(e.kept, 12345u);
    EXPECT_EQ(ExtractFields(nullptr, "\x80", 1, e.excluded, nullptr, nullptr, nullptr),
              Status::InvalidParameter);
    // The Buffer form reads the same bytes.
    const Bytes map = Packer().Map(1).Str("a").Int(1).bytes();
    Buffer input(map.data(), map.size());
    EXPECT_EQ(ExtractFields(&e.kept, input, e.excluded, nullptr, nullptr, nullptr), Status::Success);
    EXPECT_EQ(e.kept, 1u);
    EXPECT_EQ(ExtractFields(&e.kept, Buffer(), e.excluded, nullptr, nullptr, nullptr), Status::Success);
}

TEST(MsgpackExtract, CountsKeptKindsAndSkipsTheRestWithALogLine) {
    const Bytes doc =
        Packer().Map(3).Str("pid").Int(7).Str("name").Str("cmd.exe").Str("flag").Bool(true).bytes();
    {
        testing::LogCapture log;
        Extraction e;
        EXPECT_EQ(e.Run(doc), Status::Success);
        EXPECT_EQ(e.kept, 2u);
        EXPECT_TRUE(log.Contains("Msgpack:"));
        EXPECT_TRUE(log.Contains("Lua/Msgpack Error! Skipping unsupported MBM data type: 5"));
    }
    Extraction e;
    e.excluded = {"pid"};
    EXPECT_EQ(e.Run(doc), Status::Success);
    EXPECT_EQ(e.kept, 1u);
    // An empty map counts nothing.
    EXPECT_EQ(e.Run(B({0x80})), Status::Success);
    EXPECT_EQ(e.kept, 0u);
}

TEST(MsgpackExtract, CollectsIntegersWithTheirSignAndStrings) {
    struct Case {
        Bytes value;
        int64_t expected;
    };
    const Case cases[] = {
        {B({0xce, 0x00, 0x00, 0x10, 0x00}), 4096},
        {B({0xff}), -1},
        {B({0x7f}), 127},
        {B({0xcc, 0xff}), 255},
        {B({0xcd, 0xff, 0xff}), 65535},
        {B({0xce, 0xff, 0xff, 0xff, 0xff}), 0xffffffffLL},
        {B({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), -1},
        {B({0xd0, 0x80}), -128},
        {B({0xd1, 0x80, 0x00}), -32768},
        {B({0xd2, 0x80, 0x00, 0x00, 0x00}), -2147483648LL},
        {B({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}), std::numeric_limits<int64_t>::min()},
    };
    for (const Case& c : cases) {
        Extraction e;
        e.collected = {"acting_process_id"};
        EXPECT_EQ(e.Run(Concat({Packer().Map(1).Str("acting_process_id").bytes(), c.value})),
                  Status::Success);
        ASSERT_EQ(e.integers.count("acting_process_id"), 1u);
        EXPECT_EQ(e.integers["acting_process_id"], c.expected);
    }

    Extraction e;
    e.collected = {"target_process_id", "image", "absent"};
    e.excluded = {"image"};
    const Bytes doc = Packer()
                          .Map(4)
                          .Str("target_process_id")
                          .Uint(77)
                          .Str("image")
                          .Str("C:\\x.exe")
                          .Str("other")
                          .Str("not collected")
                          .Str("ignored")
                          .Int(5)
                          .bytes();
    EXPECT_EQ(e.Run(doc), Status::Success);
    EXPECT_EQ(e.kept, 3u);  // "image" is excluded from the count but still collected
    EXPECT_EQ(e.integers, (IntegerValues{{"target_process_id", 77}}));
    EXPECT_EQ(e.strings, (StringValues{{"image", "C:\\x.exe"}}));

    // Without output maps nothing is collected and nothing fails.
    uint32_t kept = 0;
    EXPECT_EQ(ExtractFields(&kept, doc.data(), doc.size(), e.excluded, &e.collected, nullptr, nullptr), 0);
    EXPECT_EQ(kept, 3u);
}

TEST(MsgpackExtract, DuplicateKeyKeepsTheFirstValueAndCountsTwice) {
    Extraction e;
    e.collected = {"k", "s"};
    EXPECT_EQ(
        e.Run(Packer().Map(4).Str("k").Int(1).Str("k").Int(2).Str("s").Str("a").Str("s").Str("b").bytes()),
        Status::Success);
    EXPECT_EQ(e.kept, 4u);
    EXPECT_EQ(e.integers["k"], 1);
    EXPECT_EQ(e.strings["s"], "a");
}

TEST(MsgpackExtract, ArraysMustBeFlatAndOfOneKind) {
    struct Case {
        const char* name;
        Bytes array;
        Status status;
        const char* log;
    };
    const Case cases[] = {
        {"integers", Packer().Array(3).Int(1).Int(-1).Uint(1ull << 40).bytes(), Status::Success, nullptr},
        {"strings", Packer().Array(2).Str("a").Str(std::string(300, 'b')).bytes(), Status::Success, nullptr},
        {"empty", Packer().Array(0).bytes(), Status::Success, nullptr},
        {"integer then string", Packer().Array(2).Int(1).Str("a").bytes(), Status::UnexpectedFailure,
         nullptr},
        {"string then integer", Packer().Array(2).Str("a").Int(1).bytes(), Status::UnexpectedFailure,
         nullptr},
        {"nil element", Packer().Array(1).Nil().bytes(), Status::UnexpectedFailure,
         "Lua/Msgpack Error! Unsupported MBM array data type: 4"},
        {"nested array", Packer().Array(1).Array(0).bytes(), Status::UnexpectedFailure,
         "Lua/Msgpack Error! Unsupported MBM array data type: 2"},
        {"string past the end", Concat({Packer().Array(1).bytes(), B({0xa5, 'a'})}), Status::TooBig, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture log;
        Extraction e;
        e.collected = {"list"};
        EXPECT_EQ(
            e.Run(Concat({Packer().Map(2).Str("list").bytes(), c.array, Packer().Str("n").Int(1).bytes()})),
            c.status);
        if (c.status == Status::Success) {
            EXPECT_EQ(e.kept, 2u);
            EXPECT_TRUE(e.integers.empty() && e.strings.empty());  // array elements are never collected
        } else {
            EXPECT_EQ(e.kept, 12345u);
            // Logged where found and once more by ExtractFields.
            EXPECT_EQ(log.Count(std::string("Function returned error status (") + Status::ToString(c.status)),
                      2u);
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(log.Contains(c.log));
        }
    }
}

TEST(MsgpackExtract, MalformedDocumentsAreRefused) {
    struct Case {
        const char* name;
        Bytes input;
        Status status;
    };
    const Case cases[] = {
        {"top-level array", B({0x92, 0x01, 0x02}), Status::MsgpackStateInvalid},
        {"top-level string", B({0xa1, 'x'}), Status::MsgpackStateInvalid},
        {"invalid marker", B({0xc1}), Status::MsgpackStateInvalid},
        {"integer key", Packer().Map(1).Int(1).Int(2).bytes(), Status::MsgpackStateInvalid},
        {"key past the end", B({0x81, 0xa9, 'a', 'b'}), Status::TooBig},
        {"string value past the end", B({0x81, 0xa1, 'k', 0xa9, 'a', 'b'}), Status::TooBig},
        {"value missing", B({0x81, 0xa1, 'k'}), Status::MsgpackStateInvalid},
        {"entry missing", Packer().Map(2).Str("k").Int(1).Int(0).bytes(), Status::MsgpackStateInvalid},
        {"truncated value", B({0x81, 0xa1, 'k', 0xcd, 0x01}), Status::MsgpackStateInvalid},
        {"skipped binary past the end", B({0x81, 0xa1, 'k', 0xc4, 0x05, 1}), Status::TooBig},
        {"skipped fixext past the end", B({0x81, 0xa1, 'k', 0xd8, 0x01, 1, 2}), Status::TooBig},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Extraction e;
        EXPECT_EQ(e.Run(c.input), c.status);
        EXPECT_EQ(e.kept, 12345u);
    }
    testing::LogCapture log;
    Extraction e;
    EXPECT_EQ(e.Run(B({0xc1})), Status::MsgpackStateInvalid);
    EXPECT_TRUE(log.Contains("Msgpack:"));
    EXPECT_TRUE(log.Contains("Lua/Msgpack Error! cmp read object error [13]::[Invalid type]"));
}

// Unsupported values are skipped whole, however they are built, and the walk goes on.
TEST(MsgpackExtract, SkipsNestedValuesWholeAndContinues) {
    const Bytes doc = Packer()
                          .Map(7)
                          .Str("map")
                          .Map(3)
                          .Str("a")
                          .Array(2)
                          .Bin("xyz")
                          .Map(1)
                          .Int(1)
                          .Str("deep")
                          .Str("b")
                          .Double(2.5)
                          .Int(9)
                          .Raw(B({0xc7, 0x02, 0x05, 0xaa, 0xbb}))  // ext8 with its payload
                          .Str("bin")
                          .Bin(std::string(70000, 'q'))
                          .Str("ext")
                          .Raw(B({0xd6, 0x01, 1, 2, 3, 4}))
                          .Str("nil")
                          .Nil()
                          .Str("double")
                          .Double(1.0)
                          .Str("emptymap")
                          .Map(0)
                          .Str("pid")
                          .Int(42)
                          .bytes();
    Extraction e;
    e.collected = {"pid"};
    EXPECT_EQ(e.Run(doc), Status::Success);
    EXPECT_EQ(e.kept, 1u);
    EXPECT_EQ(e.integers["pid"], 42);
}

// Declared lengths and counts far beyond the input are refused at once, without
// allocating or looping over them. A payload past the end is too big; a container count
// past the end ends as the read of the first missing element would (the read error line
// and -127 (MsgpackStateInvalid)), not as too big.
TEST(MsgpackExtract, HostileDeclaredSizesAreRefused) {
    const Bytes k = B({0xa1, 'k'});
    struct Case {
        const char* name;
        Bytes input;
        Status status;
    };
    const Case cases[] = {
        {"map32 of 4G entries", B({0xdf, 0xff, 0xff, 0xff, 0xff, 0xa1, 'k', 0x01}), Status::MsgpackStateInvalid},
        {"map16 beyond the input", B({0xde, 0x01, 0x00, 0xa1, 'k', 0x01}), Status::MsgpackStateInvalid},
        {"array32 of 4G elements", Concat({B({0x81}), k, B({0xdd, 0xff, 0xff, 0xff, 0xff, 0x01})}),
         Status::MsgpackStateInvalid},
        {"nested map32 of 4G entries",
         Concat({B({0x81}), k, B({0x81, 0xa1, 'x', 0xdf, 0xff, 0xff, 0xff, 0xff})}), Status::MsgpackStateInvalid},
        {"str32 key of 4 GiB", B({0x81, 0xdb, 0xff, 0xff, 0xff, 0xff, 'k'}), Status::TooBig},
        {"str32 value of 4 GiB", Concat({B({0x81}), k, B({0xdb, 0xff, 0xff, 0xff, 0xff, 'v'})}), Status::TooBig},
        {"bin32 of 4 GiB", Concat({B({0x81}), k, B({0xc6, 0xff, 0xff, 0xff, 0xff, 0x00})}), Status::TooBig},
        {"ext32 of 4 GiB", Concat({B({0x81}), k, B({0xc9, 0xff, 0xff, 0xff, 0xff, 0x01, 0x00})}),
         Status::TooBig},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture log;
        Extraction e;
        EXPECT_EQ(e.Run(c.input), c.status);
        EXPECT_EQ(log.Contains("Lua/Msgpack Error! cmp read object error [7]::[Error reading type marker]"),
                  c.status == Status::MsgpackStateInvalid);
    }
}

Bytes NestedMaps(size_t depth) {
    Packer p;
    p.Map(1).Str("k");
    for (size_t i = 1; i < depth; ++i) p.Map(1).Str("k");
    p.Int(0);
    return p.bytes();
}

TEST(MsgpackExtract, NestingIsLimitedTo256Levels) {
    Extraction e;
    EXPECT_EQ(e.Run(NestedMaps(256)), Status::Success);
    EXPECT_EQ(e.kept, 0u);  // the one top-level entry is a map: skipped
    testing::LogCapture log;
    EXPECT_EQ(e.Run(NestedMaps(257)), Status::MsgpackStateInvalid);
    EXPECT_TRUE(log.Contains("Lua/Msgpack Error! Nesting deeper than 256 levels"));
    EXPECT_EQ(e.Run(NestedMaps(10000)), Status::MsgpackStateInvalid);

    // Arrays inside a skipped value count towards the same limit.
    Packer arrays;
    arrays.Map(1).Str("k").Map(1).Str("a");
    for (int i = 0; i < 10000; ++i) arrays.Array(1);
    arrays.Int(0);
    EXPECT_EQ(e.Run(arrays.bytes()), Status::MsgpackStateInvalid);

    // Arrays directly under the top-level map are flat by rule.
    Packer direct;
    direct.Map(1).Str("k");
    for (int i = 0; i < 10000; ++i) direct.Array(1);
    direct.Int(0);
    EXPECT_EQ(e.Run(direct.bytes()), Status::UnexpectedFailure);
}

// Bytes after the top-level map are not part of it and are left alone.
TEST(MsgpackExtract, TrailingBytesAfterTheMapAreIgnored) {
    Extraction e;
    EXPECT_EQ(e.Run(Concat({Packer().Map(1).Str("a").Int(1).bytes(), B({0xc1, 0xff, 0x00})})),
              Status::Success);
    EXPECT_EQ(e.kept, 1u);
}

// Every prefix of a valid document, and random mutations of it, give a status, never a
// crash or an overread (the sanitizers watch).
TEST(MsgpackExtract, TruncatedAndMutatedInputsNeverCrash) {
    const Bytes doc = Packer()
                          .Map(6)
                          .Str("acting_process_id")
                          .Uint(4096)
                          .Str("name")
                          .Str("svchost.exe")
                          .Str("list")
                          .Array(2)
                          .Str("a")
                          .Str("b")
                          .Str("nested")
                          .Map(2)
                          .Str("x")
                          .Array(1)
                          .Bin("zz")
                          .Str("y")
                          .Double(1.0)
                          .Str("neg")
                          .Int(-70000)
                          .Str("flag")
                          .Bool(false)
                          .bytes();
    Extraction whole;
    whole.collected = {"acting_process_id", "name"};
    ASSERT_EQ(whole.Run(doc), Status::Success);
    EXPECT_EQ(whole.kept, 4u);

    for (size_t cut = 1; cut < doc.size(); ++cut) {
        Extraction e;
        e.collected = whole.collected;
        EXPECT_NE(e.Run(Bytes(doc.begin(), doc.begin() + static_cast<ptrdiff_t>(cut))), Status::Success)
            << cut;
    }

    std::mt19937 random(1234);
    for (int round = 0; round < 5000; ++round) {
        Bytes mutated = doc;
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < changes; ++i) mutated[random() % mutated.size()] = static_cast<uint8_t>(random());
        Extraction e;
        e.collected = whole.collected;
        const Status status = e.Run(mutated);
        EXPECT_TRUE(status == Status::Success || status == Status::MsgpackStateInvalid ||
                    status == Status::TooBig || status == Status::UnexpectedFailure)
            << status.value;
    }
}

}  // namespace
}  // namespace gardelin
