#include <gtest/gtest.h>
#include <lz4frame.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Lz4.h"
#include "foundation/TLogBuffer.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using testing::LogCapture;

constexpr uint32_t kFrameMagic = 0x184D2204;

// Records shaped like the document log's: a 40-byte header and a JSON-like body.
std::string DocumentStream(size_t size) {
    std::string text;
    uint32_t seed = 7;
    while (text.size() < size) {
        seed = seed * 1664525u + 1013904223u;
        std::string body = "{\"@timestamp\":\"2024-05-01T10:00:" + std::to_string(seed % 60) +
                           "Z\",\"process\":{\"pid\":" + std::to_string(seed % 40000) +
                           ",\"executable\":\"/usr/bin/tool" + std::to_string(seed % 97) + "\"}}";
        std::string header(40, '\0');
        header[3] = static_cast<char>(body.size());
        std::memcpy(header.data() + 16, "abcdefghijklmnopqrstuvwx", 24);
        text += header + body;
    }
    text.resize(size);
    return text;
}

std::string Text(const TLogBuffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Used());
}

// Decompresses a whole stream through an output of `room` free bytes per call, emptying it
// after every call as the store reader does.
Status Decode(const std::string& stream, size_t room, std::string* out) {
    Lz4Decompressor decompressor;
    Status status = decompressor.Begin();
    if (status != Status::Success) return status;
    TLogBuffer output;
    size_t offset = 0;
    int stalls = 0;
    while (offset < stream.size() && stalls < 3) {
        output.Clear();
        if (output.FreeSpace() < room && (status = output.Reserve(room)) != Status::Success) return status;
        size_t length = stream.size() - offset;
        status = decompressor.Update(stream.data() + offset, &length, &output);
        if (status != Status::Success) return status;
        out->append(Text(output));
        stalls = length == 0 && output.Used() == 0 ? stalls + 1 : 0;
        offset += length;
    }
    return Status::Success;
}

std::string MustDecode(const std::string& stream, size_t room = 1 << 20) {
    std::string out;
    EXPECT_EQ(Decode(stream, room, &out), Status::Success);
    return out;
}

// ---- TLogBuffer ----------------------------------------------------------------------------

TEST(TLogBuffer, ReserveSizesTheStorageExactlyAndCommitMovesTheUsedCount) {
    TLogBuffer buffer;
    ASSERT_EQ(buffer.Reserve(10), Status::Success);
    EXPECT_EQ(buffer.StorageSize(), 10u);
    EXPECT_EQ(buffer.FreeSpace(), 10u);
    std::memcpy(buffer.FreeData(), "abcd", 4);
    ASSERT_EQ(buffer.Commit(4), Status::Success);
    EXPECT_EQ(Text(buffer), "abcd");

    ASSERT_EQ(buffer.Reserve(3), Status::Success);  // used + 3: the storage shrinks to 7
    EXPECT_EQ(buffer.StorageSize(), 7u);
    ASSERT_EQ(buffer.Reserve(100), Status::Success);
    for (size_t i = 0; i < buffer.FreeSpace(); ++i) ASSERT_EQ(buffer.FreeData()[i], 0) << i;
    EXPECT_EQ(Text(buffer), "abcd");

    LogCapture capture;
    EXPECT_EQ(buffer.Commit(101), Status::OutOfRange);
    EXPECT_TRUE(capture.Contains("TLogStore:"));
    EXPECT_EQ(buffer.Commit(100), Status::Success);
    EXPECT_EQ(buffer.Commit(1), Status::OutOfRange);
    EXPECT_EQ(buffer.Used(), 104u);

    buffer.Clear();
    EXPECT_EQ(buffer.Used(), 0u);
    EXPECT_EQ(buffer.FreeSpace(), 104u);
}

TEST(TLogBuffer, ReserveLimits) {
    TLogBuffer buffer;
    EXPECT_EQ(buffer.Reserve(TLogBuffer::kMaxSize + 1), Status::TooBig);
    ASSERT_EQ(buffer.Reserve(10), Status::Success);
    ASSERT_EQ(buffer.Commit(10), Status::Success);
    EXPECT_EQ(buffer.Reserve(TLogBuffer::kMaxSize - 9), Status::TooBig);
    EXPECT_EQ(buffer.Reserve(SIZE_MAX), Status::InvalidState);  // the addition overflows
    EXPECT_EQ(buffer.EnsureRoom(SIZE_MAX - 4), Status::InvalidState);
    EXPECT_EQ(buffer.Used(), 10u);
}

TEST(TLogBuffer, EnsureRoomKeepsSixteenBytesOfSlack) {
    TLogBuffer buffer;
    ASSERT_EQ(buffer.EnsureRoom(100), Status::Success);
    EXPECT_EQ(buffer.FreeSpace(), 116u);
    ASSERT_EQ(buffer.Reserve(500), Status::Success);
    ASSERT_EQ(buffer.EnsureRoom(100), Status::Success);  // enough is free: nothing changes
    EXPECT_EQ(buffer.StorageSize(), 500u);
}

// ---- Lz4Compressor -------------------------------------------------------------------------

TEST(Lz4, PreferencesRules) {
    Lz4Compressor compressor;
    EXPECT_EQ(compressor.SetPreferences(17, true), Status::OutOfRange);
    ASSERT_EQ(compressor.SetPreferences(16, true), Status::Success);
    EXPECT_EQ(compressor.SetPreferences(3, true), Status::InvalidState);  // already held

    TLogBuffer output;
    Lz4Compressor begun;
    ASSERT_EQ(begun.Begin(&output), Status::Success);
    EXPECT_EQ(begun.SetPreferences(3, true), Status::InvalidState);
    EXPECT_EQ(begun.Begin(&output), Status::UnexpectedFailure);

    // End forgets the preferences: new ones may be set for the next frame.
    ASSERT_EQ(begun.End(&output), Status::Success);
    EXPECT_EQ(begun.SetPreferences(3, false), Status::Success);
}

TEST(Lz4, StreamRoundTripsAtEveryLevelFromAnOutputWithoutRoom) {
    const std::string input = DocumentStream(300000);
    for (uint32_t level : {0u, 1u, 3u, 9u, 16u}) {
        for (bool checksum : {true, false}) {
            Lz4Compressor compressor;
            ASSERT_EQ(compressor.SetPreferences(level, checksum), Status::Success);
            TLogBuffer output;  // no room at all: every byte of room comes from growth
            std::string compressed;
            for (size_t offset = 0; offset < input.size(); offset += 1000) {
                const std::string piece = input.substr(offset, 1000);
                ASSERT_EQ(compressor.Update(piece.data(), piece.size(), &output), Status::Success);
                compressed += Text(output);
                output.Clear();
            }
            ASSERT_EQ(compressor.End(&output), Status::Success);
            compressed += Text(output);
            EXPECT_LT(compressed.size(), input.size() / 3) << level;

            // Standard frame: 64 KiB linked blocks, unknown content size, checksum as asked.
            LZ4F_dctx* context = nullptr;
            ASSERT_FALSE(LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION)));
            LZ4F_frameInfo_t info{};
            size_t headerLength = compressed.size();
            ASSERT_FALSE(LZ4F_isError(LZ4F_getFrameInfo(context, &info, compressed.data(), &headerLength)));
            LZ4F_freeDecompressionContext(context);
            EXPECT_EQ(info.blockSizeID, LZ4F_max64KB);
            EXPECT_EQ(info.blockMode, LZ4F_blockLinked);
            EXPECT_EQ(info.contentChecksumFlag,
                      checksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum);
            EXPECT_EQ(info.contentSize, 0u);

            EXPECT_EQ(MustDecode(compressed), input);
            EXPECT_EQ(MustDecode(compressed, 777), input);  // small output pieces
        }
    }
}

TEST(Lz4, InputGathersUntilAWholeBlockIsThere) {
    Lz4Compressor compressor;
    ASSERT_EQ(compressor.SetPreferences(1, true), Status::Success);
    TLogBuffer output;
    const std::string input = DocumentStream(200000);
    EXPECT_EQ(compressor.PendingInput(), 0u);

    ASSERT_EQ(compressor.Update(input.data(), 1000, &output), Status::Success);
    const size_t headerOnly = output.Used();
    EXPECT_EQ(compressor.PendingInput(), 1000u);
    ASSERT_EQ(compressor.Update(input.data() + 1000, 70000, &output), Status::Success);
    EXPECT_EQ(compressor.PendingInput(), 71000u - Lz4Compressor::kBlockSize);
    EXPECT_GT(output.Used(), headerOnly);  // one block emitted

    const size_t beforeFlush = output.Used();
    ASSERT_EQ(compressor.Flush(&output, false), Status::Success);
    EXPECT_EQ(compressor.PendingInput(), 0u);
    EXPECT_GT(output.Used(), beforeFlush);
    // Everything so far decodes although the frame is still open.
    EXPECT_EQ(MustDecode(Text(output)), input.substr(0, 71000));

    ASSERT_EQ(compressor.End(&output), Status::Success);
    EXPECT_EQ(compressor.PendingInput(), 0u);
    EXPECT_FALSE(compressor.IsOpen());
}

TEST(Lz4, FlushWithRestartLeavesACompleteFrameAndANewHeader) {
    Lz4Compressor compressor;
    ASSERT_EQ(compressor.SetPreferences(3, true), Status::Success);
    TLogBuffer output;
    const std::string input = DocumentStream(5000);
    ASSERT_EQ(compressor.Update(input.data(), input.size(), &output), Status::Success);
    ASSERT_EQ(compressor.Flush(&output, true), Status::Success);
    EXPECT_TRUE(compressor.IsOpen());

    const std::string stream = Text(output);
    uint32_t magic = 0;
    std::memcpy(&magic, stream.data(), 4);
    EXPECT_EQ(magic, kFrameMagic);
    // The new frame's header (7 bytes: default preferences after the end) follows the end
    // mark and checksum of the first frame.
    const size_t second = stream.size() - 7;
    std::memcpy(&magic, stream.data() + second, 4);
    EXPECT_EQ(magic, kFrameMagic);
    EXPECT_EQ(MustDecode(stream), input);

    // The next frame carries more data; the whole stream decodes to all of it.
    ASSERT_EQ(compressor.Update("tail", 4, &output), Status::Success);
    ASSERT_EQ(compressor.End(&output), Status::Success);
    EXPECT_EQ(MustDecode(Text(output)), input + "tail");
}

TEST(Lz4, EndOfAnUnusedCompressorWritesAnEmptyFrame) {
    Lz4Compressor compressor;
    TLogBuffer output;
    ASSERT_EQ(compressor.End(&output), Status::Success);
    EXPECT_EQ(output.Used(), 7u + 4u);  // header and end mark
    EXPECT_EQ(MustDecode(Text(output)), "");
}

TEST(Lz4, EndNeverLosesTheLastBlockWhateverRoomIsFree) {
    // The last block and the end mark may need more room than is free; the block must
    // still reach the output exactly once. The rooms that matter are those around the
    // size of the frame's tail (block, end mark, checksum); random bytes make the block
    // as large as the room the library demands for it, so the end mark is what lacks room.
    std::string input(3000, '\0');
    uint32_t seed = 99;
    for (char& c : input) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    auto endWithRoom = [&](size_t room, std::string* tail) {
        Lz4Compressor compressor;
        ASSERT_EQ(compressor.SetPreferences(1, true), Status::Success);
        TLogBuffer output;
        ASSERT_EQ(compressor.Update(input.data(), input.size(), &output), Status::Success);
        std::string stream = Text(output);
        output.Clear();
        ASSERT_EQ(output.Reserve(room), Status::Success);
        ASSERT_EQ(compressor.End(&output), Status::Success);
        *tail = Text(output);
        ASSERT_EQ(MustDecode(stream + *tail), input) << room;
    };
    std::string tail;
    endWithRoom(1 << 20, &tail);
    ASSERT_GT(tail.size(), 16u);
    std::vector<size_t> rooms = {0, 1, 4, 8};
    for (size_t room = tail.size() - 16; room <= tail.size() + 4; ++room) rooms.push_back(room);
    for (size_t room : rooms) {
        std::string again;
        endWithRoom(room, &again);
        EXPECT_EQ(again, tail) << room;
    }
}

TEST(Lz4, UpdateArgumentsAndTheBufferCap) {
    Lz4Compressor compressor;
    TLogBuffer output;
    EXPECT_EQ(compressor.Update(nullptr, 1, &output), Status::InvalidParameter);
    EXPECT_EQ(compressor.Update("x", 1, nullptr), Status::InvalidParameter);
    EXPECT_EQ(compressor.Update("x", 0, &output), Status::Success);
    EXPECT_FALSE(compressor.IsOpen());  // nothing to do, no frame begun

    // One call whose worst case passes the 100 MiB staging cap is refused.
    // (Never read: the worst case is checked before anything is compressed.)
    const std::unique_ptr<uint8_t[]> huge(new uint8_t[TLogBuffer::kMaxSize + 1]);
    EXPECT_EQ(compressor.Update(huge.get(), TLogBuffer::kMaxSize + 1, &output), Status::TooBig);
    EXPECT_LE(output.StorageSize(), TLogBuffer::kMaxSize);
}

// ---- Lz4Decompressor -----------------------------------------------------------------------

TEST(Lz4, DecompressorStateRules) {
    Lz4Decompressor decompressor;
    TLogBuffer output;
    size_t length = 1;
    EXPECT_EQ(decompressor.Update("x", &length, &output), Status::InvalidState);
    ASSERT_EQ(decompressor.Begin(), Status::Success);
    EXPECT_EQ(decompressor.Begin(), Status::InvalidState);
    EXPECT_EQ(decompressor.Update("x", nullptr, &output), Status::InvalidParameter);
    EXPECT_EQ(decompressor.Update(nullptr, &length, &output), Status::InvalidParameter);
    decompressor.End();
    EXPECT_EQ(decompressor.Begin(), Status::Success);
}

TEST(Lz4, CorruptInputIsRefusedAndTruncatedInputGivesAPrefix) {
    Lz4Compressor compressor;
    ASSERT_EQ(compressor.SetPreferences(3, true), Status::Success);
    TLogBuffer output;
    const std::string input = DocumentStream(200000);
    ASSERT_EQ(compressor.Update(input.data(), input.size(), &output), Status::Success);
    ASSERT_EQ(compressor.End(&output), Status::Success);
    const std::string good = Text(output);

    {
        LogCapture capture;
        std::string out;
        EXPECT_EQ(Decode("this is not an LZ4 frame", 4096, &out), Status::InvalidFile);
        EXPECT_TRUE(capture.Contains("LZ4 error: ERROR_frameType_unknown"));
    }
    std::string badChecksum = good;
    badChecksum[badChecksum.size() - 1] ^= 1;
    std::string badBlock = good;
    badBlock[good.size() / 2] ^= 0x40;
    for (const std::string& stream : {badChecksum, badBlock}) {
        std::string out;
        EXPECT_EQ(Decode(stream, 1 << 20, &out), Status::InvalidFile);
    }
    // A cut stream is not an error for a streaming reader; what came out is a prefix.
    for (size_t cut : {size_t{3}, size_t{11}, good.size() / 3, good.size() - 1}) {
        std::string out;
        ASSERT_EQ(Decode(good.substr(0, cut), 1 << 20, &out), Status::Success) << cut;
        EXPECT_LE(out.size(), input.size());
        EXPECT_EQ(out, input.substr(0, out.size()));
    }
}

TEST(Lz4, DecompressorStartsOverAfterAnError) {
    TLogBuffer output;
    Lz4Compressor compressor;
    ASSERT_EQ(compressor.Update("hello", 5, &output), Status::Success);
    ASSERT_EQ(compressor.End(&output), Status::Success);
    const std::string good = Text(output);

    Lz4Decompressor decompressor;
    ASSERT_EQ(decompressor.Begin(), Status::Success);
    TLogBuffer plain;
    ASSERT_EQ(plain.Reserve(100), Status::Success);
    size_t length = 8;
    EXPECT_EQ(decompressor.Update("garbage!", &length, &plain), Status::InvalidFile);
    length = good.size();
    ASSERT_EQ(decompressor.Update(good.data(), &length, &plain), Status::Success);
    EXPECT_EQ(length, good.size());
    EXPECT_EQ(Text(plain), "hello");
}

}  // namespace
}  // namespace gardelin
