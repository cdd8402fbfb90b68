#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/Compression.h"
#include "foundation/Memory.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/tests/FileTestSupport.h"

namespace gardelin {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using Bytes = std::vector<uint8_t>;

constexpr auto kIgnoreCase = Unicode::CaseMode::IgnoreCase;
constexpr auto kExact = Unicode::CaseMode::Exact;

// Text that looks like the agent's documents: compressible but not trivially so.
std::string DocumentText(size_t size) {
    std::string text;
    uint32_t seed = 12345;
    while (text.size() < size) {
        seed = seed * 1103515245u + 12345u;
        text += "{\"event\":{\"id\":\"" + std::to_string(seed) +
                "\",\"kind\":\"process\"},\"pid\":" + std::to_string(seed % 65536) + "}\n";
    }
    text.resize(size);
    return text;
}

// zlib-format bytes of the text, made by the library directly.
Bytes ZlibOf(const std::string& text, int level = 6) {
    uLongf length = compressBound(text.size());
    Bytes out(length);
    EXPECT_EQ(compress2(out.data(), &length, reinterpret_cast<const Bytef*>(text.data()), text.size(), level),
              Z_OK);
    out.resize(length);
    return out;
}

// ---- zlib ----------------------------------------------------------------------------------

struct Inflated {
    Status status;
    int library = 99;
    std::string text;
};

Inflated Inflate(const Bytes& data, size_t expected) {
    Inflated result;
    uint8_t* out = nullptr;
    size_t length = 0;
    result.status =
        Compression::Uncompress(data.data(), data.size(), expected, &out, &length, &result.library);
    if (result.status == Status::Success) result.text.assign(reinterpret_cast<char*>(out), length);
    Compression::Free(out);
    return result;
}

TEST(Compression, CompressRoundTripsThroughUncompress) {
    for (const std::string& text :
         {std::string("a"), DocumentText(1000), DocumentText(3 << 20), std::string(1 << 20, 'z')}) {
        uint8_t* packed = nullptr;
        size_t packedLength = 0;
        ASSERT_EQ(Compression::Compress(text.data(), text.size(), &packed, &packedLength), Status::Success);
        const Bytes bytes(packed, packed + packedLength);
        Compression::Free(packed);
        if (text.size() > 1000) {
            EXPECT_LT(bytes.size(), text.size() / 2);
        }

        // An exact fit, a generous expected size, and the standard library reading ours.
        EXPECT_EQ(Inflate(bytes, text.size()).text, text);
        const Inflated roomy = Inflate(bytes, text.size() * 2 + 100);
        EXPECT_EQ(roomy.status, Status::Success);
        EXPECT_EQ(roomy.library, Z_OK);
        EXPECT_EQ(roomy.text, text);
        Bytes plain(text.size());
        uLongf plainLength = plain.size();
        ASSERT_EQ(uncompress(plain.data(), &plainLength, bytes.data(), bytes.size()), Z_OK);
        EXPECT_EQ(std::string(plain.begin(), plain.end()), text);
    }
}

TEST(Compression, UncompressRefusesStreamsThatNeedMoreThanExpected) {
    const std::string text = DocumentText(100000);
    const Bytes bytes = ZlibOf(text);
    LogCapture capture;
    const Inflated small = Inflate(bytes, text.size() - 1);
    EXPECT_EQ(small.status, Status::DecompressFailed);
    EXPECT_EQ(small.library, Z_BUF_ERROR);  // callers retry with more room on this status
    EXPECT_TRUE(capture.Contains("Decompression failed with status: [-5]"));
}

TEST(Compression, UncompressBoundsABombByTheBytesItProduces) {
    // 32 MiB of zeros in a few KiB: only the expected size may be produced, and the
    // failure comes before anything near the real size is allocated.
    const Bytes bomb = ZlibOf(std::string(32 << 20, '\0'), 1);
    ASSERT_LT(bomb.size(), 200000u);
    const Inflated result = Inflate(bomb, 1 << 20);
    EXPECT_EQ(result.status, Status::DecompressFailed);
    EXPECT_EQ(result.library, Z_BUF_ERROR);

    // A forged expected size of 1 GiB over a small payload costs only what it yields.
    const Inflated honest = Inflate(ZlibOf("abc"), Compression::kMaxUncompressedSize);
    EXPECT_EQ(honest.status, Status::Success);
    EXPECT_EQ(honest.text, "abc");
}

TEST(Compression, UncompressRejectsCorruptAndTruncatedStreams) {
    const std::string text = DocumentText(50000);
    const Bytes good = ZlibOf(text);
    Bytes truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    Bytes corrupt = good;
    corrupt[good.size() / 2] ^= 0x55;
    Bytes badChecksum = good;
    badChecksum.back() ^= 1;
    const Bytes notZlib = {'h', 'e', 'l', 'l', 'o'};
    Bytes trailerCut(good.begin(), good.end() - 2);

    for (const Bytes& bytes : {truncated, badChecksum, notZlib, trailerCut}) {
        const Inflated result = Inflate(bytes, text.size());
        EXPECT_EQ(result.status, Status::DecompressFailed);
        EXPECT_EQ(result.library, Z_DATA_ERROR);
    }
    // A flipped bit may make the stream invalid or merely longer than expected.
    EXPECT_EQ(Inflate(corrupt, text.size()).status, Status::DecompressFailed);
}

TEST(Compression, UncompressExpectedSizeLimits) {
    const Bytes bytes = ZlibOf("payload");
    {
        LogCapture capture;
        const Inflated over = Inflate(bytes, Compression::kMaxUncompressedSize + 1);
        EXPECT_EQ(over.status, Status::OutOfMemory);
        EXPECT_EQ(over.library, Z_OK);  // refused before the library ran
        EXPECT_TRUE(capture.Contains("Refusing to decompress to 1073741825 bytes"));
    }
    EXPECT_EQ(Inflate(bytes, Compression::kMaxUncompressedSize).status, Status::Success);
    EXPECT_EQ(Inflate(bytes, size_t{0x80000000}).status, Status::OutOfMemory);
    EXPECT_EQ(Inflate(bytes, SIZE_MAX).status, Status::OutOfMemory);

    // A stream of nothing fits an expected size of 0; a stream of something does not.
    uLongf length = 64;
    Bytes empty(length);
    ASSERT_EQ(compress2(empty.data(), &length, reinterpret_cast<const Bytef*>(""), 0, 6), Z_OK);
    empty.resize(length);
    const Inflated nothing = Inflate(empty, 0);
    EXPECT_EQ(nothing.status, Status::Success);
    EXPECT_EQ(nothing.text, "");
    EXPECT_EQ(Inflate(bytes, 0).library, Z_BUF_ERROR);
}

TEST(Compression, ArgumentChecks) {
    const Bytes bytes = ZlibOf("x");
    uint8_t* out = nullptr;
    size_t length = 0;
    uint8_t stale = 0;
    uint8_t* taken = &stale;
    EXPECT_EQ(Compression::Compress(nullptr, 1, &out, &length), Status::InvalidParameter);
    EXPECT_EQ(Compression::Compress("x", 0, &out, &length), Status::InvalidParameter);
    EXPECT_EQ(Compression::Compress("x", 1, nullptr, &length), Status::InvalidParameter);
    EXPECT_EQ(Compression::Compress("x", 1, &taken, &length), Status::InvalidParameter);
    EXPECT_EQ(Compression::Compress("x", 1, &out, nullptr), Status::InvalidParameter);
    EXPECT_EQ(Compression::Uncompress(nullptr, 1, 1, &out, &length), Status::InvalidParameter);
    EXPECT_EQ(Compression::Uncompress(bytes.data(), 0, 1, &out, &length), Status::InvalidParameter);
    EXPECT_EQ(Compression::Uncompress(bytes.data(), bytes.size(), 1, &taken, &length),
              Status::InvalidParameter);
    EXPECT_EQ(Compression::Uncompress(bytes.data(), bytes.size(), 1, &out, nullptr),
              Status::InvalidParameter);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(taken, &stale);
}

TEST(Compression, UncompressBufferReplacesTheOutput) {
    const std::string text = DocumentText(20000);
    const Bytes bytes = ZlibOf(text);
    Buffer input(bytes.data(), bytes.size());
    Buffer out(std::string_view("old content"));
    ASSERT_EQ(Compression::UncompressBuffer(input, text.size(), &out), Status::Success);
    EXPECT_EQ(out.View(), text);
    EXPECT_EQ(Compression::UncompressBuffer(input, text.size() - 1, &out), Status::DecompressFailed);
    EXPECT_EQ(out.View(), text);  // unchanged by the failure
    EXPECT_EQ(Compression::UncompressBuffer(input, text.size(), nullptr), Status::InvalidParameter);
}

// ---- zip -----------------------------------------------------------------------------------

// A hand-made archive: libzip refuses to write two entries of one name or sizes that lie,
// and those are exactly what hostile archives hold.
struct RawEntry {
    std::string name;
    std::string data;
    bool deflate = true;
    int64_t declaredSize = -1;  // the size written in the headers; -1: the real one
};

void Put16(std::string* out, uint32_t value) {
    out->push_back(static_cast<char>(value & 0xFF));
    out->push_back(static_cast<char>((value >> 8) & 0xFF));
}
void Put32(std::string* out, uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

std::string RawDeflate(const std::string& data) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string BuildZip(const std::vector<RawEntry>& entries) {
    std::string archive;
    std::string directory;
    for (const RawEntry& entry : entries) {
        const std::string stored = entry.deflate ? RawDeflate(entry.data) : entry.data;
        const auto crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()),
                                                     static_cast<uInt>(entry.data.size())));
        const auto size =
            static_cast<uint32_t>(entry.declaredSize >= 0 ? entry.declaredSize : entry.data.size());
        const auto offset = static_cast<uint32_t>(archive.size());
        const uint32_t method = entry.deflate ? 8 : 0;

        Put32(&archive, 0x04034b50);
        Put16(&archive, 20);
        Put16(&archive, 0);
        Put16(&archive, method);
        Put16(&archive, 0);
        Put16(&archive, 0x21);
        Put32(&archive, crc);
        Put32(&archive, static_cast<uint32_t>(stored.size()));
        Put32(&archive, size);
        Put16(&archive, static_cast<uint32_t>(entry.name.size()));
        Put16(&archive, 0);
        archive += entry.name;
        archive += stored;

        Put32(&directory, 0x02014b50);
        Put16(&directory, 20);
        Put16(&directory, 20);
        Put16(&directory, 0);
        Put16(&directory, method);
        Put16(&directory, 0);
        Put16(&directory, 0x21);
        Put32(&directory, crc);
        Put32(&directory, static_cast<uint32_t>(stored.size()));
        Put32(&directory, size);
        Put16(&directory, static_cast<uint32_t>(entry.name.size()));
        Put16(&directory, 0);
        Put16(&directory, 0);
        Put16(&directory, 0);
        Put16(&directory, 0);
        Put32(&directory, 0);
        Put32(&directory, offset);
        directory += entry.name;
    }
    const auto directoryOffset = static_cast<uint32_t>(archive.size());
    archive += directory;
    Put32(&archive, 0x06054b50);
    Put16(&archive, 0);
    Put16(&archive, 0);
    Put16(&archive, static_cast<uint32_t>(entries.size()));
    Put16(&archive, static_cast<uint32_t>(entries.size()));
    Put32(&archive, static_cast<uint32_t>(directory.size()));
    Put32(&archive, directoryOffset);
    Put16(&archive, 0);
    return archive;
}

struct Extracted {
    Status status;
    std::vector<std::string> texts;
};

Extracted FromMemory(const std::string& archive, const char* wanted, size_t limit,
                     Unicode::CaseMode mode = kIgnoreCase) {
    std::vector<SharedHandle<Buffer>> out;
    Extracted result;
    result.status =
        Compression::ExtractFromZipMemory(archive.data(), archive.size(), Unicode(wanted), &out, limit, mode);
    for (const auto& buffer : out) result.texts.emplace_back(buffer->View());
    return result;
}

class CompressionZipTest : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const std::string& content) {
        const std::string path = temp_ / name;
        testing::WriteFile(path, content);
        return path;
    }
    Extracted FromFile(const std::string& archive, const char* wanted,
                       size_t limit = Compression::kDefaultZipEntryLimit) {
        std::vector<SharedHandle<Buffer>> out;
        Extracted result;
        result.status =
            Compression::ExtractFromZipFile(Unicode(archive), Unicode(wanted), &out, limit, kIgnoreCase);
        for (const auto& buffer : out) result.texts.emplace_back(buffer->View());
        return result;
    }
    size_t EntriesIn(const std::string& dir) const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
    testing::TempDirectory temp_;
    const std::string dir_ = temp_.Path();
};

TEST_F(CompressionZipTest, AddedFilesRoundTripAndAppendKeepsEarlierEntries) {
    const std::string one = DocumentText(300000);
    const std::string archive = dir_ + "/package.zip";
    const std::string first = Write("first.bin", one);
    const std::string second = Write("second.bin", "second file");

    // Append on a missing archive creates it.
    ASSERT_EQ(Compression::AddFileToZip(Unicode(first), Unicode(archive), Unicode("bin/first.bin"),
                                        Compression::kDefaultZipLevel, true),
              Status::Success);
    EXPECT_LT(fs::file_size(archive), one.size() / 2);  // level 6 deflates
    struct stat before {};
    ASSERT_EQ(::stat(archive.c_str(), &before), 0);

    ASSERT_EQ(Compression::AddFileToZip(Unicode(second), Unicode(archive), Unicode("second.bin"), 0, true),
              Status::Success);
    EXPECT_EQ(FromFile(archive, "first.bin").texts, std::vector<std::string>{one});
    EXPECT_EQ(FromFile(archive, "SECOND.BIN").texts, std::vector<std::string>{"second file"});

    // The archive was written beside the old one and renamed over it.
    struct stat after {};
    ASSERT_EQ(::stat(archive.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(EntriesIn(dir_), 3u);  // no temporary file left behind

    // Appending a name the archive already holds replaces that entry.
    const std::string newer = Write("newer.bin", "newer content");
    ASSERT_EQ(Compression::AddFileToZip(Unicode(newer), Unicode(archive), Unicode("second.bin"), 6, true),
              Status::Success);
    EXPECT_EQ(FromFile(archive, "second.bin").texts, std::vector<std::string>{"newer content"});

    // Without append the archive starts over.
    ASSERT_EQ(Compression::AddFileToZip(Unicode(second), Unicode(archive), Unicode("only.bin"), 9, false),
              Status::Success);
    EXPECT_EQ(FromFile(archive, "first.bin").status, Status::InvalidFile);
    EXPECT_EQ(FromFile(archive, "only.bin").texts, std::vector<std::string>{"second file"});
}

TEST_F(CompressionZipTest, FailedAddLeavesTheArchiveAsItWas) {
    const std::string archive = dir_ + "/package.zip";
    const std::string source = Write("a.txt", "content");
    ASSERT_EQ(Compression::AddFileToZip(Unicode(source), Unicode(archive), Unicode("a.txt"), 6, false),
              Status::Success);
    const std::string original = testing::ReadFile(archive);

    for (bool append : {true, false}) {
        EXPECT_EQ(Compression::AddFileToZip(Unicode(dir_ + "/missing.txt"), Unicode(archive),
                                            Unicode("b.txt"), 6, append),
                  Status::CompressFailed);
        EXPECT_EQ(Compression::AddFileToZip(Unicode(dir_), Unicode(archive), Unicode("dir"), 6, append),
                  Status::CompressFailed);
        EXPECT_EQ(testing::ReadFile(archive), original);
    }
    EXPECT_EQ(EntriesIn(dir_), 2u);
    EXPECT_EQ(
        Compression::AddFileToZip(Unicode(source), Unicode(dir_ + "/no/such/dir.zip"), Unicode("a"), 6, true),
        Status::CompressFailed);
    EXPECT_EQ(Compression::AddFileToZip(Unicode(""), Unicode(archive), Unicode("a"), 6, true),
              Status::InvalidParameter);
    EXPECT_EQ(Compression::AddFileToZip(Unicode(source), Unicode(archive), Unicode(""), 6, true),
              Status::InvalidParameter);
}

TEST_F(CompressionZipTest, AppendOnAFileThatIsNotAZipCreatesTheArchive) {
    const std::string archive = Write("notzip.zip", "this is not an archive");
    const std::string source = Write("a.txt", "content");
    ASSERT_EQ(Compression::AddFileToZip(Unicode(source), Unicode(archive), Unicode("a.txt"), 6, true),
              Status::Success);
    EXPECT_EQ(FromFile(archive, "a.txt").texts, std::vector<std::string>{"content"});
}

TEST_F(CompressionZipTest, ExtractFromFileThatIsNotAnArchive) {
    LogCapture capture;
    EXPECT_EQ(FromFile(Write("plain.txt", "plain"), "a").status, Status::DecompressFailed);
    EXPECT_EQ(FromFile(dir_ + "/missing.zip", "a").status, Status::DecompressFailed);
    EXPECT_FALSE(capture.Contains("Failure decompressing payload"));  // a plain "is it a zip" answer
    std::vector<SharedHandle<Buffer>> out;
    EXPECT_EQ(Compression::ExtractFromZipFile(Unicode(""), Unicode("a"), &out, 10, kIgnoreCase),
              Status::InvalidParameter);
}

TEST(CompressionZip, MatchesTheLastPathPartInTheGivenCaseMode) {
    const std::string archive = BuildZip({{"META-INF/MANIFEST.JSON", "upper", true},
                                          {"docs\\readme.txt", "readme", false},
                                          {"manifest.json.sig", "signature", true},
                                          {"dir/", "", false}});
    EXPECT_EQ(FromMemory(archive, "manifest.json", 100, kIgnoreCase).texts,
              std::vector<std::string>{"upper"});
    EXPECT_EQ(FromMemory(archive, "manifest.json", 100, kExact).status, Status::InvalidFile);
    EXPECT_EQ(FromMemory(archive, "MANIFEST.JSON", 100, kExact).texts, std::vector<std::string>{"upper"});
    EXPECT_EQ(FromMemory(archive, "readme.txt", 100).texts, std::vector<std::string>{"readme"});
    EXPECT_EQ(FromMemory(archive, "dir", 100).status, Status::InvalidFile);
}

TEST(CompressionZip, EveryMatchingEntryInArchiveOrderIncludingDuplicates) {
    const std::string archive = BuildZip({{"a/vbaProject.bin", "first", true},
                                          {"other.bin", "other", true},
                                          {"b/VBAPROJECT.BIN", "second", false},
                                          {"a/vbaProject.bin", "third", true}});
    EXPECT_EQ(FromMemory(archive, "vbaProject.bin", 100).texts,
              (std::vector<std::string>{"first", "second", "third"}));

    // The number of matches examined is bounded; the first ones are kept.
    std::vector<RawEntry> many;
    for (size_t i = 0; i < Compression::kMaxMatchingEntries + 3; ++i)
        many.push_back({"x/dup.bin", std::to_string(i)});
    LogCapture capture;
    const Extracted capped = FromMemory(BuildZip(many), "dup.bin", 100);
    ASSERT_EQ(capped.status, Status::Success);
    ASSERT_EQ(capped.texts.size(), Compression::kMaxMatchingEntries);
    EXPECT_EQ(capped.texts.front(), "0");
    EXPECT_TRUE(capture.Contains("zip entries named x/dup.bin; the rest are ignored"));
}

TEST(CompressionZip, EntryLimitIsInclusive) {
    const std::string archive = BuildZip({{"entry.bin", std::string(1000, 'e')}});
    EXPECT_EQ(FromMemory(archive, "entry.bin", 1000).status, Status::Success);
    EXPECT_EQ(FromMemory(archive, "entry.bin", 999).status, Status::InvalidFile);

    // Only the oversize one is skipped.
    const std::string mixed = BuildZip({{"a/entry.bin", std::string(2000, 'e')}, {"b/entry.bin", "small"}});
    EXPECT_EQ(FromMemory(mixed, "entry.bin", 1000).texts, std::vector<std::string>{"small"});
}

TEST(CompressionZip, ZipBombsAreRefusedByTheBytesActuallyInflated) {
    const std::string zeros(8 << 20, '\0');
    // Honest headers: 8 MiB declared and real, a few KiB in the archive, 256 KiB allowed.
    const std::string honest = BuildZip({{"bomb.bin", zeros}});
    ASSERT_LT(honest.size(), 300000u);
    EXPECT_EQ(FromMemory(honest, "bomb.bin", 256 << 10).status, Status::InvalidFile);

    // Lying headers: 100 bytes declared, 8 MiB inside. Reading stops one byte past the
    // declared size, so this is quick and cheap.
    const std::string liar = BuildZip({{"bomb.bin", zeros, true, 100}, {"dir/bomb.bin", "fine"}});
    LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    const Extracted result = FromMemory(liar, "bomb.bin", 256 << 10);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(result.texts, std::vector<std::string>{"fine"});
    EXPECT_TRUE(capture.Contains("Zip entry bomb.bin inflates beyond its declared size of 100 bytes"));

    // Fewer bytes than declared, or bytes that fail their checksum, are refused too.
    EXPECT_EQ(FromMemory(BuildZip({{"short.bin", "abc", true, 50}}), "short.bin", 100).status,
              Status::InvalidFile);
    std::string corrupt = BuildZip({{"crc.bin", DocumentText(5000), false}});
    corrupt[100] ^= 0x20;
    EXPECT_EQ(FromMemory(corrupt, "crc.bin", 10000).status, Status::InvalidFile);
}

TEST(CompressionZip, DamagedOrEmptyArchives) {
    LogCapture capture;
    EXPECT_EQ(FromMemory("not a zip archive at all", "a", 100).status, Status::DecompressFailed);
    EXPECT_FALSE(capture.Contains("Failure decompressing payload"));
    EXPECT_EQ(FromMemory(BuildZip({}), "a", 100).status, Status::InvalidFile);

    // Cut anywhere, an archive is refused without a crash.
    const std::string archive = BuildZip({{"a.txt", DocumentText(3000)}, {"b.txt", "b"}});
    for (size_t cut = 1; cut < archive.size(); cut += 7) {
        const Extracted result = FromMemory(archive.substr(0, cut), "a.txt", 10000);
        EXPECT_NE(result.status, Status::Success) << cut;
    }
    std::vector<SharedHandle<Buffer>> out;
    EXPECT_EQ(Compression::ExtractFromZipMemory(nullptr, 10, Unicode("a"), &out, 10, kIgnoreCase),
              Status::InvalidParameter);
    EXPECT_EQ(Compression::ExtractFromZipMemory(archive.data(), 0, Unicode("a"), &out, 10, kIgnoreCase),
              Status::InvalidParameter);
    EXPECT_EQ(
        Compression::ExtractFromZipMemory(archive.data(), archive.size(), Unicode(""), &out, 10, kIgnoreCase),
        Status::InvalidParameter);
}

TEST(CompressionZip, FailedExtractionLeavesTheOutputAlone) {
    std::vector<SharedHandle<Buffer>> out{MakeShared<Buffer>(std::string_view("kept"))};
    const std::string archive = BuildZip({{"a.txt", "a"}});
    EXPECT_EQ(Compression::ExtractFromZipMemory(archive.data(), archive.size(), Unicode("b.txt"), &out, 10,
                                                kIgnoreCase),
              Status::InvalidFile);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->View(), "kept");
    ASSERT_EQ(Compression::ExtractFromZipMemory(archive.data(), archive.size(), Unicode("a.txt"), &out, 10,
                                                kIgnoreCase),
              Status::Success);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->View(), "a");
}

}  // namespace
}  // namespace gardelin
