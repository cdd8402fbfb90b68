// TLogStoreReader: reads one store file of the document log from its first record to its
// end (or to the writer's snapshot) and hands every record to a callback.
//
// Made by TLogStore::OpenReader, which gives it the path, the size limit (0: none), the
// keys and, for a store still being written, the tail block that decrypts the bytes the
// writer's cipher holds. The file is read in 64 KiB pieces, decrypted, decompressed into a
// buffer of at most 16 MiB (only as large as the input read so far can decode to) and cut
// into records; records are handed over in place unless they span two pieces of
// decompressed output, when they are assembled first.
//
// Damaged and hostile files are read up to the damage. Every kind of damage (a short read,
// LZ4 data that does not decode, a cipher stream cut inside a block, a record length no
// writer produces, a zero-length record that is not a marker) is -14 (InvalidFile); when at
// least one record was delivered it becomes the info line "%s appears to be partially
// corrupted, some documents may not be searchable" and success. Memory stays bounded whatever
// the file claims: the work buffers are fixed and a record is assembled only as far as its
// bytes actually arrive, never beyond TLogBuffer's 100 MiB cap. A read the system refuses is
// no damage: it is -12 (IoError) whatever was delivered, so the caller can try the store
// again.
//
// The end of a store without a tail block: a closed store ends with exact padding after
// the header of an LZ4 frame that never received a block; the padding is removed only when
// both are there. A store that was not closed ends with a block of data, which is kept
// whole, so the records completed by the writer's last flush are all delivered.
//
// A follower (made by TLogStore::OpenFollower, without a tail block) reads its store a
// piece at a time, across walks: every ReadMore goes on where the last one stopped, up to
// the limit the store gives for this read, so a store that keeps growing is decoded once,
// not again from its first record at every walk. Its streams stay open between reads. The
// last whole cipher block before a limit is decrypted by a copy of the cipher, so the
// records it completes are handed over now; the stream drops those 16 bytes when they
// come again. A callback's stop leaves the rest of what was decoded for the next read,
// including, with RecordStop::kBefore, the record that asked for it.
//
// Threads: a reader belongs to one thread and takes no lock. It checks the document
// logging plugin's stop flag (SetShutdownFlag) between records.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/Buffer.h"
#include "foundation/File.h"
#include "foundation/Lz4.h"
#include "foundation/Status.h"
#include "foundation/TLogBuffer.h"
#include "foundation/Unicode.h"
#include "outputs/LogCrypto.h"
#include "outputs/LogStoreFormat.h"
#include "platform/ByteReader.h"

namespace gardelin {

class TLogStoreReader {
public:
    // Bytes of file data read at a time.
    static constexpr size_t kReadSize = 65536;
    // Most room for decompressed output; a read takes as much of it as its input can
    // decode to.
    static constexpr size_t kDecompressedSize = 16 * 1024 * 1024;
    // The most output one byte of LZ4 input can decode to.
    static constexpr uint64_t kMaxExpansion = 255;
    // LZ4's largest block (a frame may declare 64 KiB, 256 KiB, 1 MiB or 4 MiB).
    static constexpr uint64_t kLargestLz4Block = 4 * 1024 * 1024;
    // Compressed bytes handed to the decompressor at a time.
    static constexpr size_t kDecodeStep = 4096;
    // Room reserved for assembling a record at start.
    static constexpr size_t kAssemblyStart = 2048;

    TLogStoreReader() = default;
    virtual ~TLogStoreReader();
    TLogStoreReader(const TLogStoreReader&) = delete;
    TLogStoreReader& operator=(const TLogStoreReader&) = delete;

    // Opens the file and checks its header. -4 (InvalidState) when already initialised; the open's
    // failure; -14 (InvalidFile) for a file that is not a store (wrong magic or version, or shorter than
    // the header); -12 (IoError) when the header cannot be read; -5 (ExternalFailure) when the decompressor cannot begin;
    // InitDecrypt's failures. After a failure the file is closed again.
    Status Init(const Unicode& path, uint64_t sizeLimit, const LogKeyRecord* keys, const Buffer& tail);

    // Reads every record (see the top). *stop must be 0 at entry. -4 (InvalidState) not
    // initialised or no callback; the callback's failure; -14 (InvalidFile) damage before any
    // record; -12 (IoError) a failed read; -10 (TooBig) a work buffer
    // that cannot be had; -187 (EncryptFailed) OpenSSL failures.
    virtual Status ReadAll(int* stop, RecordCallback callback, void* context);

    // A follower's read (see the top): goes on behind the last record handed over (or
    // handed back with RecordStop::kBefore) and reads the file up to `limit`, a position
    // where the writer left whole records and whole cipher blocks; 0 for a store no longer
    // written, which is read to its end and ends the following. *stop must be 0 at entry.
    // -4 (InvalidState) for a reader with a tail block or without a callback; otherwise as
    // ReadAll. After a failure other than damage (see the top) the reader is done with.
    Status ReadMore(uint64_t limit, int* stop, RecordCallback callback, void* context);

    // A follower read its store to the end, or up to damage: nothing more comes.
    bool Finished() const { return finished_; }

    // The last "partially corrupted" line, empty when none.
    virtual std::string CorruptionText() const;

    // A flag kept by the reader's store (null: none): the "partially corrupted" line is
    // logged only by the reader that sets it, so a store walked again and again says so once.
    void ShareCorruptionReported(std::atomic<bool>* reported) { corruptionReported_ = reported; }

    // Records handed over that were neither markers nor empty.
    uint64_t Delivered() const { return delivered_; }

    // The document logging plugin's stop flag (null: none); while it is set, readers stop
    // between records.
    static void SetShutdownFlag(const std::atomic<bool>* flag);

private:
    Status CheckHeader();
    // Room for what the file (up to the limit) and the tail can decode to.
    Status MakeRoomForFile();
    // Reads, decrypts and decodes the file from position_ up to the limit or its end.
    Status ReadFile(int* stop);
    // Ends the streams at the end of the file: the tail block, or the final cipher block.
    Status Finish(int* stop);
    // A follower at its limit: hands over what the held cipher block completes.
    Status ReleaseHeldBlock(int* stop);
    // Hands over what a stop left: the rest of the decoded output, then of the plain text.
    Status DrainPending(int* stop);
    // Decode, keeping the plain text a stop left unread for the next read.
    Status DecodeOrKeep(const uint8_t* data, size_t length, int* stop);
    // The damage rule of the top, applied to a read's result.
    Status Conclude(Status status);
    // Grows the decompression room to what `input` bytes of LZ4 data can give back in one
    // call of the decompressor (at most kDecompressedSize).
    Status MakeDecompressionRoom(uint64_t input);
    // *used: the input taken (all of it unless a callback stopped the reading).
    Status Decode(const uint8_t* data, size_t length, int* stop, size_t* used);
    // *parsed: the bytes gone into records handed over or into the assembly.
    Status ParseRecords(const uint8_t* data, size_t length, int* stop, size_t* parsed);
    // Continues the record in the assembly buffer with what it takes from the input.
    Status ParseRecord(ByteReader* input, int* stop);
    // Hands the one record the reader spans to the callback.
    Status Deliver(ByteReader record, int* stop);
    // Moves the next `length` bytes of the input into the assembly buffer.
    Status AppendToAssembly(ByteReader* input, size_t length);
    // Remembers the last plain-text bytes handed to Decode (for the final block's check).
    void Remember(const uint8_t* data, size_t length);
    // Decodes the end of a store read without a tail block.
    Status FinishWithoutTail(int* stop);

    File file_;
    Unicode path_;
    uint64_t sizeLimit_ = 0;
    Lz4Decompressor decompressor_;
    std::unique_ptr<TLogCrypto> cipher_;
    TLogBuffer assembly_;
    Buffer tail_;
    RecordCallback callback_ = nullptr;
    void* context_ = nullptr;
    uint64_t delivered_ = 0;
    std::string corruption_;
    std::atomic<bool>* corruptionReported_ = nullptr;
    TLogBuffer decompressed_;
    // LZ4 input handed to the decompressor by this read so far.
    uint64_t decodedInput_ = 0;
    uint8_t recent_[LogStoreFormat::kLz4FrameHeaderSize] = {};
    size_t recentLength_ = 0;
    // The file position read so far.
    uint64_t position_ = LogStoreFormat::kFileHeaderSize;
    // Decoded output a stop left: the records from parsed_ on are handed over next.
    size_t parsed_ = 0;
    // Plain text a stop left before the decompressor took it, from pendingOffset_ on.
    TLogBuffer pendingPlain_;
    size_t pendingOffset_ = 0;
    // Plain text already decoded from a released cipher block, dropped when it comes again.
    size_t skip_ = 0;
    // The assembly holds a whole record that was handed back.
    bool handedBack_ = false;
    // The streams ended (Finish ran); finished_ once nothing of them is left.
    bool ended_ = false;
    bool finished_ = false;
};

}  // namespace gardelin
