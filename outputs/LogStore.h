// TLogStore: one store file of the document log (format: LogStoreFormat.h).
//
// A store created by Open on a free path is writable: Append feeds each record to the LZ4
// compressor and whatever blocks it emits through the cipher into the file, so most
// appends write nothing and the file only ever grows by whole cipher blocks. Flush pushes
// the compressor's gathered input out and, while the cipher still holds a partial block,
// appends block-end markers until it lets go, so that every record appended so far is in
// the file. Close ends the LZ4 frame (a new frame header follows it) and the cipher
// (PKCS#7 padding); from then on, or when Open found an existing file, the store is
// read-only and only serves readers.
//
// A store is never created over an existing file: Open on a path that exists opens it for
// reading and fails when that is impossible, and Create makes the file exclusively (0600,
// the agent's protected permissions), so a damaged store is left for its owner to set
// aside rather than overwritten.
//
// A failed write leaves the file's cipher or LZ4 stream behind the writer's state; the
// store is then marked broken: it refuses further appends and flushes with -14 (InvalidFile),
// Close writes nothing more, and readers still read what the file holds up to the damage. The
// storage rotates a broken store at its next maintenance.
//
// Destroying a store without Close writes nothing: the file is left as a process that
// stopped at that moment would leave it, every record up to the last flush complete.
//
// Threads: every operation takes the store's lock exclusively; shared through
// SharedHandle by the storage. Readers work on their own handle and take no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/Buffer.h"
#include "foundation/File.h"
#include "foundation/Lz4.h"
#include "foundation/Mutex.h"
#include "foundation/Status.h"
#include "foundation/TLogBuffer.h"
#include "foundation/Unicode.h"
#include "outputs/LogCrypto.h"
#include "outputs/LogStoreFormat.h"
#include "outputs/LogStoreReader.h"

namespace gardelin {

class TLogStore {
public:
    TLogStore() = default;
    ~TLogStore() = default;
    TLogStore(const TLogStore&) = delete;
    TLogStore& operator=(const TLogStore&) = delete;

    // Opens an existing store read-only, or creates a new writable one when nothing exists
    // at the path. -4 (InvalidState) when already open; InitEncrypt's failures
    // (-37 (UnexpectedFailure) for an all-zero key or IV); the open's failure for an existing
    // file that cannot be read; Create's.
    Status Open(const Unicode& path, const LogKeyRecord& keys, uint32_t level, size_t stagingSize);

    // Makes the file (exclusively) and writes the 16-byte header. -37 (UnexpectedFailure) when
    // a file is open, -4 (InvalidState) with a compressor; the create's failure
    // (-21 (AlreadyExists) when the path exists); -14 (InvalidFile) for a short header write.
    Status Create(const Unicode& path);

    // Appends one record. -13 (InvalidOperation) read-only; -2 (InvalidParameter) no body or
    // an id that is not 24 characters; 0 for length 0 (nothing written); -4 (InvalidState) no
    // compressor; -10 (TooBig) a body beyond the record limit; -37 (UnexpectedFailure) staging
    // in use; -14 (InvalidFile) a short write or a broken store.
    Status Append(const void* body, size_t length, uint32_t index, uint64_t reserved, const std::string& id);

    // Writes everything appended so far (see the top). -4 (InvalidState) no compressor;
    // -37 (UnexpectedFailure) staging in use; -14 (InvalidFile) a short write or a broken
    // store.
    Status Flush();

    // Ends the streams (writable store) and closes the file; the first failure is returned.
    Status Close();

    // The file's size: asked every time for a writable store, once (again while 0) for a
    // read-only one.
    Status GetSize(uint64_t* out);

    // A reader of this store: for a writable store the compressor's pending block is
    // written and made durable first, the file position becomes the reader's limit and the
    // tail block gives it the bytes the cipher still holds. -2 (InvalidParameter) when *out is
    // not empty; -37 (UnexpectedFailure) staging in use; -14 (InvalidFile) when the file
    // cannot be made durable; Init's failures.
    Status OpenReader(std::unique_ptr<TLogStoreReader>* out);

    // A reader that follows this store across walks (TLogStoreReader::ReadMore): no tail
    // block, no limit of its own. -2 (InvalidParameter) when *out is not empty; -4 (InvalidState)
    // for a closed store; Init's failures.
    Status OpenFollower(std::unique_ptr<TLogStoreReader>* out);

    // How far a follower may read now. For a writable store every record appended so far is
    // written out as Flush does (markers included, so the cipher holds none of a record's
    // bytes), the file is made durable and its end is the limit; 0 for a read-only store
    // (read to its end). -2 (InvalidParameter) without `limit`; Flush's failures; -14
    // (InvalidFile) when the file cannot be made durable.
    Status FollowLimit(uint64_t* limit);

    bool IsReadOnly() const { return readOnly_; }
    bool IsBroken() const { return broken_; }
    const Unicode& Path() const { return path_; }

private:
    // The cipher block that completes the stream for a reader: the cipher's held bytes,
    // four zero bytes (an LZ4 end mark) and padding, encrypted by a copy of the cipher.
    Status MakeTailBlock(Buffer* out);
    // Encrypts the compressed staging and writes the result; empties both.
    Status WriteStaging();
    // Flush, under the lock.
    Status FlushLocked();
    // A reader of this store's file sharing its corruption flag, under the lock.
    Status NewReaderLocked(uint64_t limit, const Buffer& tail, std::unique_ptr<TLogStoreReader>* out);
    Status WriteFile(const uint8_t* data, size_t length);
    void ClearStaging();

    bool readOnly_ = true;
    bool broken_ = false;
    // Set by the first of this store's readers that finds it partially corrupted.
    std::atomic<bool> corruptionReported_{false};
    ReadWriteMutex lock_;
    uint64_t cachedSize_ = 0;
    uint64_t position_ = 0;
    File file_;
    Unicode path_;
    TLogBuffer compressed_;
    TLogBuffer encrypted_;
    std::unique_ptr<Lz4Compressor> compressor_;
    std::unique_ptr<TLogCrypto> cipher_;
    LogKeyRecord keys_;
};

}  // namespace gardelin
