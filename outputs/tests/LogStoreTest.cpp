// The document log's store format, writer and reader: known answers checked with OpenSSL
// and liblz4 directly (not through our cipher or reader), the cipher's streaming and final
// block, flush markers, the tail block of a live store, and damaged files read up to the
// damage.
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "foundation/Lz4.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "outputs/LogCrypto.h"
#include "outputs/LogStore.h"
#include "outputs/LogStoreFormat.h"
#include "outputs/LogStoreReader.h"

namespace gardelin {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using gardelin::testing::ReadFileBytes;
using gardelin::testing::WriteFile;

LogKeyRecord TestKeys(uint8_t seed = 1) {
    LogKeyRecord keys;
    for (size_t i = 0; i < keys.key.size(); ++i) keys.key[i] = static_cast<uint8_t>(seed + i);
    for (size_t i = 0; i < keys.iv.size(); ++i) keys.iv[i] = static_cast<uint8_t>(0xA0 + seed + i);
    return keys;
}

std::string Id(int n) {
    char id[32];
    std::snprintf(id, sizeof id, "id-%021d", n);
    return std::string(id, 24);
}

// AES-256-CBC through EVP directly, with or without OpenSSL's padding.
Bytes Aes(const LogKeyRecord& keys, const Bytes& input, bool encrypt, bool padding) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(context, EVP_aes_256_cbc(), nullptr, keys.key.data(), keys.iv.data(), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(context, padding ? 1 : 0);
    Bytes out(input.size() + 32);
    int length = 0;
    int last = 0;
    EXPECT_EQ(EVP_CipherUpdate(context, out.data(), &length, input.data(), static_cast<int>(input.size())),
              1);
    EXPECT_EQ(EVP_CipherFinal_ex(context, out.data() + length, &last), 1);
    EVP_CIPHER_CTX_free(context);
    out.resize(static_cast<size_t>(length + last));
    return out;
}

// Every LZ4 frame of the stream through liblz4 directly; the bytes that form a complete
// trailing frame header with no block are reported through `trailingHeader`.
Bytes Lz4Decode(const Bytes& input) {
    LZ4F_dctx* context = nullptr;
    LZ4F_createDecompressionContext(&context, LZ4F_VERSION);
    Bytes out;
    size_t offset = 0;
    uint8_t buffer[1 << 16];
    while (offset < input.size()) {
        size_t produced = sizeof buffer;
        size_t consumed = input.size() - offset;
        const size_t result =
            LZ4F_decompress(context, buffer, &produced, input.data() + offset, &consumed, nullptr);
        EXPECT_FALSE(LZ4F_isError(result)) << LZ4F_getErrorName(result);
        if (LZ4F_isError(result)) break;
        out.insert(out.end(), buffer, buffer + produced);
        offset += consumed;
        if (consumed == 0 && produced == 0) break;
    }
    LZ4F_freeDecompressionContext(context);
    return out;
}

struct Seen {
    std::string id;
    uint32_t index;
    uint64_t reserved;
    std::string body;
};

struct Collector {
    std::vector<Seen> records;
    size_t markers = 0;
    size_t stopAfter = 0;  // 0: never
};

Status Collect(const uint8_t* body, uint32_t length, uint32_t index, uint32_t low, uint32_t high,
               const char* id, int* stop, void* context) {
    auto* collector = static_cast<Collector*>(context);
    if (length == 0) {
        EXPECT_EQ(index, LogStoreFormat::kMarkerIndex);
        ++collector->markers;
        return Status::Success;
    }
    collector->records.push_back({std::string(id, 24), index, (static_cast<uint64_t>(high) << 32) | low,
                                  std::string(reinterpret_cast<const char*>(body), length)});
    if (collector->stopAfter != 0 && collector->records.size() == collector->stopAfter) *stop = 1;
    return Status::Success;
}

std::string Body(int n, size_t length) {
    std::string body;
    while (body.size() < length)
        body += "{\"event\":{\"sequence\":" + std::to_string(n) + "},\"pad\":\"xyz\"}";
    body.resize(length);
    return body;
}

std::string RandomBody(uint32_t seed, size_t length) {
    std::mt19937 random(seed);
    std::string body(length, '\0');
    for (char& c : body) c = static_cast<char>(random());
    return body;
}

class LogStoreTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name = "documents-2024-05-01T101112.log") const {
        return dir_ / name;
    }

    // Reads a store file as the storage reads an archived store (no limit, no tail).
    Status ReadArchived(const std::string& path, Collector* collector,
                        const LogKeyRecord& keys = TestKeys()) {
        TLogStore store;
        Status status = store.Open(Unicode(path), keys, LogStoreFormat::kCompressionLevel, 0);
        if (status != Status::Success) return status;
        EXPECT_TRUE(store.IsReadOnly());
        std::unique_ptr<TLogStoreReader> reader;
        status = store.OpenReader(&reader);
        if (status != Status::Success) return status;
        int stop = 0;
        return reader->ReadAll(&stop, Collect, collector);
    }

    testing::TempDir dir_{"logstore"};
};

// ---- Known answers -------------------------------------------------------------------------

TEST_F(LogStoreTest, ClosedStoreIsHeaderThenPaddedCipherTextOfLz4FramesOfBigEndianRecords) {
    const std::string path = Path();
    const std::string body = Body(7, 300);
    {
        TLogStore store;
        ASSERT_EQ(store.Open(Unicode(path), TestKeys(), 3, 0), Status::Success);
        EXPECT_FALSE(store.IsReadOnly());
        // Nothing but the header until the compressor emits a block.
        EXPECT_EQ(fs::file_size(path), 16u);
        EXPECT_EQ((fs::status(path).permissions() & fs::perms::all),
                  fs::perms::owner_read | fs::perms::owner_write);
        ASSERT_EQ(store.Append(body.data(), body.size(), 5, 0x0102030405060708ull, Id(1)), Status::Success);
        EXPECT_EQ(fs::file_size(path), 16u);
        ASSERT_EQ(store.Close(), Status::Success);
        EXPECT_TRUE(store.IsReadOnly());
    }
    const Bytes file = ReadFileBytes(path);
    ASSERT_GT(file.size(), 16u);
    const Bytes header(file.begin(), file.begin() + 16);
    EXPECT_EQ(header, (Bytes{'O', 'D', 'U', 'C', 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ((file.size() - 16) % 16, 0u);

    // OpenSSL with its own PKCS#7 check accepts the cipher text: the padding is exact.
    const Bytes compressed = Aes(TestKeys(), Bytes(file.begin() + 16, file.end()), false, true);
    // Frame header: magic, FLG 0x44 (version 1, linked blocks, content checksum), BD 0x40
    // (64 KiB blocks).
    ASSERT_GE(compressed.size(), 14u);
    EXPECT_EQ(Bytes(compressed.begin(), compressed.begin() + 6), (Bytes{0x04, 0x22, 0x4D, 0x18, 0x44, 0x40}));
    // A closed stream ends with the header of a frame that never receives a block (the
    // compressor's defaults: no content checksum, 64 KiB blocks).
    EXPECT_EQ(Bytes(compressed.end() - 7, compressed.end() - 1), (Bytes{0x04, 0x22, 0x4D, 0x18, 0x40, 0x40}));

    const Bytes plain = Lz4Decode(compressed);
    ASSERT_EQ(plain.size(), 40 + body.size());
    const Bytes recordHeader(plain.begin(), plain.begin() + 16);
    EXPECT_EQ(recordHeader, (Bytes{0, 0, 0x01, 0x2C, 0, 0, 0, 5, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(std::string(plain.begin() + 16, plain.begin() + 40), Id(1));
    EXPECT_EQ(std::string(plain.begin() + 40, plain.end()), body);

    Collector collector;
    ASSERT_EQ(ReadArchived(path, &collector), Status::Success);
    ASSERT_EQ(collector.records.size(), 1u);
    EXPECT_EQ(collector.records[0].index, 5u);
    EXPECT_EQ(collector.records[0].reserved, 0x0102030405060708ull);
    EXPECT_EQ(collector.records[0].id, Id(1));
    EXPECT_EQ(collector.records[0].body, body);
}

TEST_F(LogStoreTest, AppendRefusals) {
    const std::string body = "x";
    TLogStore store;
    ASSERT_EQ(store.Open(Unicode(Path()), TestKeys(), 3, 0), Status::Success);
    EXPECT_EQ(store.Append(body.data(), 1, 2, 0, Id(1).substr(0, 23)), Status::InvalidParameter);
    EXPECT_EQ(store.Append(nullptr, 1, 2, 0, Id(1)), Status::InvalidParameter);
    EXPECT_EQ(store.Append(body.data(), 0, 2, 0, Id(1)), Status::Success);
    ASSERT_EQ(store.Flush(), Status::Success);
    ASSERT_EQ(store.Close(), Status::Success);
    // Nothing was written by the refused appends: a closed store without records.
    Collector collector;
    EXPECT_EQ(ReadArchived(Path(), &collector), Status::Success);
    EXPECT_TRUE(collector.records.empty());
    // Reopened on the existing file: read-only for good.
    TLogStore again;
    ASSERT_EQ(again.Open(Unicode(Path()), TestKeys(), 3, 0), Status::Success);
    EXPECT_EQ(again.Append(body.data(), 1, 2, 0, Id(1)), Status::InvalidOperation);

    LogKeyRecord zeroIv = TestKeys();
    zeroIv.iv.fill(0);
    TLogStore refused;
    EXPECT_EQ(refused.Open(Unicode(Path("other.log")), zeroIv, 3, 0), Status::UnexpectedFailure);
    EXPECT_FALSE(fs::exists(Path("other.log")));
}

TEST_F(LogStoreTest, ExistingFileIsNeverWrittenOver) {
    const std::string path = Path();
    WriteFile(path, Bytes(64, 0xAB));
    TLogStore store;
    ASSERT_EQ(store.Open(Unicode(path), TestKeys(), 3, 0), Status::Success);
    EXPECT_TRUE(store.IsReadOnly());
    EXPECT_EQ(store.Append("x", 1, 2, 0, Id(1)), Status::InvalidOperation);
    EXPECT_EQ(store.Close(), Status::Success);
    EXPECT_EQ(ReadFileBytes(path), Bytes(64, 0xAB));
    TLogStore creator;
    EXPECT_EQ(creator.Create(Unicode(path)), Status::AlreadyExists);
    EXPECT_EQ(ReadFileBytes(path), Bytes(64, 0xAB));
}

// ---- The cipher ------------------------------------------------------------------------------

TEST(TLogCrypto, StreamingEncryptionMatchesOneShotInAnyPieces) {
    const LogKeyRecord keys = TestKeys(3);
    Bytes plain(1000);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
    const Bytes expected = Aes(keys, plain, true, true);
    for (size_t piece : {1u, 5u, 15u, 16u, 17u, 64u, 999u}) {
        TLogCrypto encrypt;
        ASSERT_EQ(encrypt.InitEncrypt(keys), Status::Success);
        TLogBuffer out;
        for (size_t offset = 0; offset < plain.size(); offset += piece) {
            ASSERT_EQ(
                encrypt.EncryptUpdate(plain.data() + offset, std::min(piece, plain.size() - offset), &out),
                Status::Success);
            EXPECT_EQ(out.Used() % 16, 0u);
            EXPECT_LT(encrypt.Held(), 16u);
        }
        ASSERT_EQ(encrypt.EncryptFinal(&out), Status::Success);
        EXPECT_EQ(Bytes(out.Data(), out.Data() + out.Used()), expected) << piece;

        TLogCrypto decrypt;
        ASSERT_EQ(decrypt.InitDecrypt(keys), Status::Success);
        TLogBuffer back;
        for (size_t offset = 0; offset < expected.size(); offset += piece) {
            ASSERT_EQ(decrypt.DecryptUpdate(expected.data() + offset,
                                            std::min(piece, expected.size() - offset), &back),
                      Status::Success);
        }
        EXPECT_EQ(decrypt.Held(), 16u);  // the last block waits for DecryptFinal
        ASSERT_EQ(decrypt.DecryptFinal(&back), Status::Success);
        EXPECT_EQ(Bytes(back.Data(), back.Data() + back.Used()), plain) << piece;
    }
}

TEST(TLogCrypto, FinalBlocks) {
    const LogKeyRecord keys = TestKeys(4);
    {
        // Nothing held: one whole block of padding.
        TLogCrypto encrypt;
        ASSERT_EQ(encrypt.InitEncrypt(keys), Status::Success);
        TLogBuffer out;
        ASSERT_EQ(encrypt.EncryptFinal(&out), Status::Success);
        ASSERT_EQ(out.Used(), 16u);
        EXPECT_EQ(Aes(keys, Bytes(out.Data(), out.Data() + 16), false, false), Bytes(16, 16));
        EXPECT_FALSE(encrypt.HasContext());
    }
    {
        TLogCrypto decrypt;
        ASSERT_EQ(decrypt.InitDecrypt(keys), Status::Success);
        TLogBuffer out;
        const Bytes five(5, 1);
        ASSERT_EQ(decrypt.DecryptUpdate(five.data(), five.size(), &out), Status::Success);
        EXPECT_EQ(decrypt.DecryptFinal(&out), Status::InvalidFile);
    }
    // A final block decrypts to `last`; what DecryptFinal keeps of it. Only exact padding is
    // removed; anything else is data of a store that was never closed and stays whole.
    struct Case {
        const char* name;
        Bytes last;
        size_t kept;
    };
    Bytes seventeen(16, 'a');
    seventeen[15] = 17;
    Bytes four(16, 'b');
    for (size_t i = 12; i < 16; ++i) four[i] = 4;
    Bytes looseFour = four;
    looseFour[13] = 3;
    Bytes zero(16, 'c');
    zero[15] = 0;
    const Case cases[] = {{"byte 17", seventeen, 16},
                          {"exact 4", four, 12},
                          {"4 with a 3 inside", looseFour, 16},
                          {"byte 0", zero, 16},
                          {"whole block of 16", Bytes(16, 16), 0}};
    for (const Case& c : cases) {
        const Bytes cipher = Aes(keys, c.last, true, false);
        TLogCrypto decrypt;
        ASSERT_EQ(decrypt.InitDecrypt(keys), Status::Success);
        TLogBuffer out;
        ASSERT_EQ(decrypt.DecryptUpdate(cipher.data(), cipher.size(), &out), Status::Success);
        ASSERT_EQ(decrypt.DecryptFinal(&out), Status::Success) << c.name;
        EXPECT_EQ(Bytes(out.Data(), out.Data() + out.Used()), Bytes(c.last.begin(), c.last.begin() + c.kept))
            << c.name;
    }
    LogKeyRecord zeroKey = keys;
    zeroKey.key.fill(0);
    TLogCrypto refused;
    EXPECT_EQ(refused.InitEncrypt(zeroKey), Status::UnexpectedFailure);
}

// ---- Flush, tail and reader ------------------------------------------------------------------

TEST_F(LogStoreTest, FlushWritesEveryRecordWithMarkersAndAnUnclosedCopyReadsBackWhole) {
    const std::string path = Path();
    TLogStore store;
    ASSERT_EQ(store.Open(Unicode(path), TestKeys(), 3, 0), Status::Success);
    for (int i = 0; i < 5; ++i) {
        const std::string body = Body(i, 100 + static_cast<size_t>(i));
        ASSERT_EQ(store.Append(body.data(), body.size(), 2, 0, Id(i)), Status::Success);
    }
    ASSERT_EQ(store.Flush(), Status::Success);
    // The file as a process stopped now would leave it: no padding, markers at the end.
    const std::string crashed = Path("documents-2024-05-01T101113.log");
    fs::copy_file(path, crashed);
    EXPECT_EQ((fs::file_size(crashed) - 16) % 16, 0u);

    Collector collector;
    ASSERT_EQ(ReadArchived(crashed, &collector), Status::Success);
    ASSERT_EQ(collector.records.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(collector.records[static_cast<size_t>(i)].id, Id(i));
        EXPECT_EQ(collector.records[static_cast<size_t>(i)].body, Body(i, 100 + static_cast<size_t>(i)));
    }
    ASSERT_EQ(store.Close(), Status::Success);
}

// A store that was not closed whose last block happens to end like padding (0x01) right
// where its last LZ4 block ends: cutting that byte would lose every record of the block.
TEST_F(LogStoreTest, UnclosedStoreEndingInPaddingLookalikeKeepsItsLastBlock) {
    Bytes compressed;
    std::string body;
    for (size_t length = 100; length < 400 && compressed.empty(); ++length) {
        body = Body(1, length);
        body.back() = '\x01';
        Lz4Compressor compressor;
        TLogBuffer out;
        ASSERT_EQ(compressor.SetPreferences(3, true), Status::Success);
        uint8_t header[40];
        LogStoreFormat::WriteRecordHeader(header, static_cast<uint32_t>(body.size()), 2, 0, Id(9).data());
        ASSERT_EQ(compressor.Update(header, 40, &out), Status::Success);
        ASSERT_EQ(compressor.Update(body.data(), body.size(), &out), Status::Success);
        ASSERT_EQ(compressor.Flush(&out, false), Status::Success);
        if (out.Used() % 16 == 0 && out.Data()[out.Used() - 1] == 0x01) {
            compressed.assign(out.Data(), out.Data() + out.Used());
        }
    }
    ASSERT_FALSE(compressed.empty());
    Bytes file = {'O', 'D', 'U', 'C', 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes cipher = Aes(TestKeys(), compressed, true, false);
    file.insert(file.end(), cipher.begin(), cipher.end());
    WriteFile(Path(), file);

    Collector collector;
    ASSERT_EQ(ReadArchived(Path(), &collector), Status::Success);
    ASSERT_EQ(collector.records.size(), 1u);
    EXPECT_EQ(collector.records[0].body, body);
}

TEST_F(LogStoreTest, LiveReaderSeesEveryAppendThroughTheTailBlockWithoutDisturbingTheWriter) {
    TLogStore store;
    ASSERT_EQ(store.Open(Unicode(Path()), TestKeys(), 3, 0), Status::Success);
    {
        // No record yet: a successful read of nothing.
        std::unique_ptr<TLogStoreReader> reader;
        ASSERT_EQ(store.OpenReader(&reader), Status::Success);
        Collector collector;
        int stop = 0;
        EXPECT_EQ(reader->ReadAll(&stop, Collect, &collector), Status::Success);
        EXPECT_TRUE(collector.records.empty());
    }
    // Records of both kinds: small ones held in the compressor, and an incompressible one
    // of 100 KB that spans two 64 KiB reads and two pieces of decompressed output.
    std::vector<std::string> bodies;
    for (int i = 0; i < 30; ++i) bodies.push_back(i == 10 ? RandomBody(5, 100000) : Body(i, 700));
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 15; ++i) {
            const int n = round * 15 + i;
            ASSERT_EQ(store.Append(bodies[static_cast<size_t>(n)].data(),
                                   bodies[static_cast<size_t>(n)].size(), 1, 0, Id(n)),
                      Status::Success);
        }
        std::unique_ptr<TLogStoreReader> reader;
        ASSERT_EQ(store.OpenReader(&reader), Status::Success);
        Collector collector;
        int stop = 0;
        ASSERT_EQ(reader->ReadAll(&stop, Collect, &collector), Status::Success);
        ASSERT_EQ(collector.records.size(), static_cast<size_t>(15 * (round + 1)));
        for (size_t n = 0; n < collector.records.size(); ++n)
            EXPECT_EQ(collector.records[n].body, bodies[n]) << n;
        EXPECT_EQ(reader->Delivered(), collector.records.size());
    }
    // The writer went on undisturbed: after Close the whole store reads back.
    ASSERT_EQ(store.Close(), Status::Success);
    Collector collector;
    ASSERT_EQ(ReadArchived(Path(), &collector), Status::Success);
    EXPECT_EQ(collector.records.size(), 30u);

    // A callback that stops at the first record ends the read with success.
    Collector first;
    first.stopAfter = 1;
    ASSERT_EQ(ReadArchived(Path(), &first), Status::Success);
    EXPECT_EQ(first.records.size(), 1u);
}

struct Follow {
    std::vector<std::string> taken;
    int handBack = -1;  // the record (by number) to hand back once
    int stopAfter = -1;
};

Status Take(const uint8_t* body, uint32_t length, uint32_t, uint32_t, uint32_t, const char*, int* stop,
            void* context) {
    auto* follow = static_cast<Follow*>(context);
    if (length == 0) return Status::Success;
    const int n = static_cast<int>(follow->taken.size());
    if (n == follow->handBack) {
        follow->handBack = -1;
        *stop = RecordStop::kBefore;
        return Status::Success;
    }
    follow->taken.emplace_back(reinterpret_cast<const char*>(body), length);
    if (n == follow->stopAfter) *stop = RecordStop::kAfter;
    return Status::Success;
}

// A follower reads on behind its last record from limit to limit, hands a record over again
// when it was handed back (also a record assembled from several pieces with nothing after it
// yet), and ends with the store.
TEST_F(LogStoreTest, AFollowerGoesOnBehindItsLastRecordAndHandsBackRecordsAgain) {
    TLogStore store;
    ASSERT_EQ(store.Open(Unicode(Path()), TestKeys(), 3, 0), Status::Success);
    std::vector<std::string> bodies = {Body(0, 700), Body(1, 700), RandomBody(5, 100000), Body(3, 700),
                                       Body(4, 700)};
    auto append = [&](size_t from, size_t to) {
        for (size_t n = from; n < to; ++n)
            ASSERT_EQ(store.Append(bodies[n].data(), bodies[n].size(), 1, 0, Id(static_cast<int>(n))),
                      Status::Success);
    };
    Follow follow;
    std::unique_ptr<TLogStoreReader> follower;
    ASSERT_EQ(store.OpenFollower(&follower), Status::Success);
    uint64_t limit = 0;
    // A new limit from the store, or the last one again (nothing new in the file).
    auto read = [&](int expectedStop, bool newLimit = true) {
        if (newLimit) {
            ASSERT_EQ(store.FollowLimit(&limit), Status::Success);
        }
        int stop = 0;
        ASSERT_EQ(follower->ReadMore(limit, &stop, Take, &follow), Status::Success);
        EXPECT_EQ(stop, expectedStop);
    };

    append(0, 3);
    follow.handBack = 2;  // the large record, the last one written
    read(RecordStop::kBefore);
    EXPECT_EQ(follow.taken, std::vector<std::string>(bodies.begin(), bodies.begin() + 2));
    read(0, false);  // nothing new, the handed-back record comes again
    EXPECT_EQ(follow.taken, std::vector<std::string>(bodies.begin(), bodies.begin() + 3));

    append(3, 5);
    follow.stopAfter = 3;
    read(RecordStop::kAfter);
    EXPECT_EQ(follow.taken.size(), 4u);
    read(0);
    EXPECT_EQ(follow.taken, bodies);
    EXPECT_EQ(follower->Delivered(), bodies.size());
    EXPECT_FALSE(follower->Finished());

    // Closed: read to the end (the frame's end and the padding), then done.
    ASSERT_EQ(store.Close(), Status::Success);
    ASSERT_EQ(store.FollowLimit(&limit), Status::Success);
    EXPECT_EQ(limit, 0u);
    int stop = 0;
    ASSERT_EQ(follower->ReadMore(limit, &stop, Take, &follow), Status::Success);
    EXPECT_TRUE(follower->Finished());
    EXPECT_EQ(follow.taken, bodies);
    EXPECT_TRUE(follower->CorruptionText().empty());
}

// ---- Damage ----------------------------------------------------------------------------------

class DamagedStoreTest : public LogStoreTest {
protected:
    void SetUp() override {
        TLogStore store;
        ASSERT_EQ(store.Open(Unicode(Path()), TestKeys(), 3, 0), Status::Success);
        // Incompressible bodies, flushed after each: many LZ4 blocks across the file.
        for (int i = 0; i < 12; ++i) {
            const std::string body = RandomBody(static_cast<uint32_t>(i), 3000);
            ASSERT_EQ(store.Append(body.data(), body.size(), 3, 0, Id(i)), Status::Success);
            ASSERT_EQ(store.Flush(), Status::Success);
        }
        ASSERT_EQ(store.Close(), Status::Success);
        intact_ = ReadFileBytes(Path());
    }
    Bytes intact_;
};

TEST_F(DamagedStoreTest, ReadUpToTheDamage) {
    struct Case {
        const char* name;
        size_t cut;   // keep this many bytes (0: keep all)
        size_t flip;  // xor one byte here (0: none)
        Status status;
        bool line;      // the "partially corrupted" line
        size_t fewest;  // records at least
        size_t most;    // records at most
    };
    const size_t size = intact_.size();
    const Case cases[] = {
        // Looks like a store that was not closed: no damage to report.
        {"cut on a block boundary", 16 + (size / 2 - 16) / 16 * 16, 0, Status::Success, false, 3, 9},
        {"cut inside a block", size / 2 + 5, 0, Status::Success, true, 3, 9},
        // The last block held only the end of the frame.
        {"last block missing", size - 16, 0, Status::Success, false, 12, 12},
        {"byte flipped in the middle", 0, size / 2, Status::Success, true, 3, 11},
        {"byte flipped in the first block", 0, 20, Status::InvalidFile, false, 0, 0},
    };
    for (const Case& c : cases) {
        Bytes damaged = intact_;
        if (c.cut != 0) damaged.resize(c.cut);
        if (c.flip != 0) damaged[c.flip] ^= 0x5A;
        WriteFile(Path("damaged.log"), damaged);
        testing::LogCapture log;
        Collector collector;
        EXPECT_EQ(ReadArchived(Path("damaged.log"), &collector), c.status) << c.name;
        EXPECT_GE(collector.records.size(), c.fewest) << c.name;
        EXPECT_LE(collector.records.size(), c.most) << c.name;
        EXPECT_EQ(log.Contains(
                      "damaged.log appears to be partially corrupted, some documents may not be searchable"),
                  c.line)
            << c.name;
        // A cut never changes what is delivered (a flipped byte inside an incompressible
        // block is only caught by the frame's checksum, at its end).
        for (size_t n = 0; c.flip == 0 && n < collector.records.size(); ++n) {
            EXPECT_EQ(collector.records[n].body, RandomBody(static_cast<uint32_t>(n), 3000)) << c.name;
        }
    }
}

// A partially corrupted store is told once, not at every walk of the log (the replay walks
// every few seconds, which would flood the agent's log with one line per walk for the same
// store); every read still delivers what is there and keeps the line's text.
TEST_F(DamagedStoreTest, PartialCorruptionIsLoggedOncePerStore) {
    Bytes damaged = intact_;
    damaged.resize(intact_.size() / 2 + 5);
    WriteFile(Path("damaged.log"), damaged);
    testing::LogCapture log;
    TLogStore store;
    ASSERT_EQ(store.Open(Unicode(Path("damaged.log")), TestKeys(), LogStoreFormat::kCompressionLevel, 0),
              Status::Success);
    for (int walk = 0; walk < 3; ++walk) {
        std::unique_ptr<TLogStoreReader> reader;
        ASSERT_EQ(store.OpenReader(&reader), Status::Success);
        int stop = 0;
        Collector collector;
        ASSERT_EQ(reader->ReadAll(&stop, Collect, &collector), Status::Success);
        EXPECT_GE(collector.records.size(), 3u);
        EXPECT_NE(reader->CorruptionText().find("appears to be partially corrupted"), std::string::npos);
    }
    EXPECT_EQ(log.Count("damaged.log appears to be partially corrupted, some documents may not be searchable"), 1u);
}

TEST_F(DamagedStoreTest, WrongKeyOrHeaderDeliversNothing) {
    Collector collector;
    EXPECT_EQ(ReadArchived(Path(), &collector, TestKeys(9)), Status::InvalidFile);
    EXPECT_TRUE(collector.records.empty());

    Bytes newer = intact_;
    newer[5] = 2;  // version 0x00020000
    WriteFile(Path("newer.log"), newer);
    EXPECT_EQ(ReadArchived(Path("newer.log"), &collector), Status::InvalidFile);
    WriteFile(Path("short.log"), Bytes(intact_.begin(), intact_.begin() + 10));
    EXPECT_EQ(ReadArchived(Path("short.log"), &collector), Status::InvalidFile);
    EXPECT_TRUE(collector.records.empty());
}

// Records claiming lengths no writer produces, and empty non-marker records, inside a
// well-formed cipher and LZ4 stream.
TEST_F(LogStoreTest, HostileRecordHeadersAreDamageNotAllocations) {
    // After a good record: a length no writer produces, and an empty record that is not a
    // marker (damage also when it lies whole in one piece of output, followed by a good
    // record that is not to be read past it).
    struct Case {
        uint32_t length;
        uint32_t index;
    };
    for (const Case c : {Case{0xFFFFFFF0u, 1}, Case{0, 1}}) {
        const std::string good = Body(1, 50);
        uint8_t header[40];
        Bytes plain;
        LogStoreFormat::WriteRecordHeader(header, static_cast<uint32_t>(good.size()), 1, 0, Id(1).data());
        plain.insert(plain.end(), header, header + 40);
        plain.insert(plain.end(), good.begin(), good.end());
        LogStoreFormat::WriteRecordHeader(header, c.length, c.index, 0, Id(2).data());
        plain.insert(plain.end(), header, header + 40);
        if (c.length == 0) {
            LogStoreFormat::WriteRecordHeader(header, static_cast<uint32_t>(good.size()), 1, 0, Id(3).data());
            plain.insert(plain.end(), header, header + 40);
            plain.insert(plain.end(), good.begin(), good.end());
        } else {
            plain.insert(plain.end(), 100, 'z');
        }

        Lz4Compressor compressor;
        TLogBuffer out;
        ASSERT_EQ(compressor.SetPreferences(3, true), Status::Success);
        ASSERT_EQ(compressor.Update(plain.data(), plain.size(), &out), Status::Success);
        ASSERT_EQ(compressor.End(&out), Status::Success);
        Bytes file = {'O', 'D', 'U', 'C', 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        const Bytes cipher = Aes(TestKeys(), Bytes(out.Data(), out.Data() + out.Used()), true, true);
        file.insert(file.end(), cipher.begin(), cipher.end());
        std::filesystem::remove(Path());
        WriteFile(Path(), file);

        Collector collector;
        EXPECT_EQ(ReadArchived(Path(), &collector), Status::Success) << c.length;
        ASSERT_EQ(collector.records.size(), 1u) << c.length;
        EXPECT_EQ(collector.records[0].body, good);
        EXPECT_EQ(collector.markers, 0u) << c.length;
    }
}

}  // namespace
}  // namespace gardelin
