// FileObject: the one shared, cached record of what the agent has learnt about one file
// (attributes and times, MD5, SHA-1 and SHA-256, import hash, parsed PE or document
// information with the Authenticode result, the malware model's feature vector), and the
// process-wide cache of 500 such objects keyed by path.
//
// Each fact is computed only when a caller asks for it (a request mask) and only once per
// file version. A file counts as unchanged only while its modification time, change time,
// size, device and inode all stay the same: the modification time alone misses a rename
// over the path and a rewrite within the clock's grain. Every compute, every copy of the
// current details and every type look-up first compares them with the file on disk and,
// when they differ, drops everything learnt about the old version. A version that had not
// settled when it was read (FileVersion: a file changed in the last moments, perhaps still
// being written) counts as changed at every such comparison: what was learnt from it
// answers the request that computed it and is dropped before the next.
//
// The facts of one request come from one read of the file (at most 1 GiB): digests, type,
// PE parse and features describe the same bytes. When the file changed while it was read,
// or a hash failed, nothing of that read is stored, so the next request computes it again.
// A file over 1 GiB gets no digests and no type. GetInfo answers with what its own request
// held and learnt, never with the shared details as another reader left them: a reader that
// sees the file still unsettled drops them, and a copy taken after that would lack the very
// digests this request computed.
//
// The cache key is the path exactly as given (Linux paths are case-sensitive; no
// normalisation). An object evicted from the cache lives on while callers hold it.
//
// Threads: any thread may call every operation. The cache lookup and creation are
// serialised by one process-wide recursive lock (the LruCache keeps its own lock too). Each
// object's read/write lock is taken shared to copy details out, read the cached type and
// compare versions, and exclusively only to store results; reading, hashing, parsing,
// feature extraction and signature checks run without it, so two threads may compute the
// same part at once and the later store wins.
#pragma once

#include <cstdint>
#include <string>

#include "fileanalysis/FileSystem.h"
#include "foundation/Buffer.h"
#include "foundation/File.h"
#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

class FileObject {
public:
    // Request bits of GetInfo and Compute.
    static constexpr uint32_t RequestMd5 = 0x01;
    static constexpr uint32_t RequestSha1 = 0x02;
    static constexpr uint32_t RequestSha256 = 0x04;
    static constexpr uint32_t RequestImpHash = 0x08;
    static constexpr uint32_t RequestSignature = 0x10;
    static constexpr uint32_t RequestPeInfo = 0x20;
    // The feature vector, with the PE or document information it was computed from.
    static constexpr uint32_t RequestFeatures = 0x40;

    static constexpr size_t kCacheCapacity = 500;
    // Largest file one request reads.
    static constexpr uint32_t kMaxReadSize = 0x40000000;

    // The object of the path from the process-wide cache, made (and its attributes read)
    // on a miss. -14 (InvalidFile, not logged) when nothing exists at the path;
    // -2 (InvalidParameter) for a null out.
    static Status GetOrCreate(const std::u16string& path, SharedHandle<FileObject>* out);
    // The same for a UTF-8 path; conversion failures are logged and returned.
    static Status GetOrCreateNarrow(const std::string& path, SharedHandle<FileObject>* out);
    // Empties the process-wide cache and zeroes its counters (tests, and a fresh start).
    static void ClearCache();
    // The cache's entry count.
    static size_t CacheSize();

    // Empty details with the path, type not detected, no features, score -1; then a
    // refresh whose failure is ignored (a vanished file fails its first refresh later).
    explicit FileObject(const std::u16string& path);
    ~FileObject();
    FileObject(const FileObject&) = delete;
    FileObject& operator=(const FileObject&) = delete;

    // Compute(mask); when it succeeded, or allowPartial is set, the details of the version
    // this request read, with what it computed, and 0; otherwise the failure (logged),
    // nothing copied.
    Status GetInfo(uint32_t mask, FileDetails* out, bool allowPartial);
    // A refresh (its failure logged), then a copy of the details in every case; the
    // refresh's status.
    Status GetCurrentInfo(FileDetails* out);
    // Computes the requested parts that are missing for the current version of the file.
    // -14 (InvalidFile) for an excluded path, a file of no analysed type asked for PE
    // information, import hash or features, or an image whose last section ends beyond the
    // file; -4 (InvalidState) when PE information, import hash or features were asked for and
    // the file changed while it was read; the refresh's failure; a PE parse's failure. Digest
    // and signature failures never fail it. A directory has nothing to compute: 0 at once.
    Status Compute(uint32_t mask);
    // Reads the path's attributes, times and identity and, when the file is another
    // version than the stored one, replaces the details with the fresh ones and drops every
    // computed part. -2 (InvalidParameter) for an empty path; the query's failure
    // (-72 (ResolvePathFailed) when the path is gone).
    Status RefreshIfModified(bool* changed = nullptr);
    // A refresh (its failure logged): true when it succeeded and saw no change.
    bool IsUnchanged();
    // The content type: the cached one for an unchanged file, else detected from the file
    // and stored. A detection failure returns 0 and leaves *type as it was.
    Status GetFileType(int32_t* type);
    // A copy of the feature vector (Memory::Alloc; the caller frees it with Memory::Free).
    // -7 (NotFound) when none is held; -2 (InvalidParameter) for null outs or a non-null
    // *features; -6 (OutOfMemory) without memory.
    Status GetFeatures(float** features, uint32_t* count);

    double GetScore();
    void SetScore(double score);
    const std::u16string& Path() const { return path_; }

private:
    // Compute without its guard against a failed allocation. With `own`, the details of the
    // version the request worked on are copied there (*filled set) and every fact it computes
    // is added to them, whatever another thread does to the shared details meanwhile.
    Status ComputeMissing(uint32_t mask, FileDetails* own, bool* filled);
    // What makes one version of a file: changed when any of it differs.
    using Version = FileVersion;
    static Version VersionOf(const FileDetails& details);
    // True when the file at the path is still the given version.
    bool StillVersion(const Version& version);
    // True when the details held are those of the very reading of the version given (lock
    // held): results computed for it may be stored.
    bool HoldsLocked(const Version& version) const;
    struct Missing;
    // ComputeMissing's steps. What the mask asks for that the current version lacks; false
    // for a directory, which has nothing to compute. The details held are copied to *own
    // (when given) in the same look.
    bool FindMissing(uint32_t mask, Missing* missing, FileDetails* own);
    // Reads the whole file (at most kMaxReadSize) into *content: the read's status (logged),
    // and whether the bytes read are all of the given version.
    Status ReadContent(const Version& version, Buffer* content, bool* sameVersion);
    // The missing digests of the content, stored while the version is the one held.
    void StoreDigests(const Buffer& content, const Missing& missing);
    // The type, the features or PE information, and the import hash of the content read
    // (readStatus: the read's). A failure that ends the request is returned; the feature
    // computation's or PE parse's own goes to *kept, which the request returns in the end.
    Status Analyse(const SharedHandle<Buffer>& content, Status readStatus, const Missing& missing, Status* kept);
    // Parses the content as a PE image when no PE information is held; the parse's status
    // into *kept. -14 (InvalidFile, logged) or the parse's failure for an image whose last
    // section ends beyond the content.
    Status ParsePeInfo(const Buffer& content, const Missing& missing, Status* kept);
    // Checks the file's signature and stores the signer while the version is the one held.
    void CheckSignature(const Missing& missing);
    // Drops every computed part (exclusive lock held).
    void ResetLocked();
    // Drops the PE information and features and marks the type 0 (stays detected) after
    // a failed feature computation (exclusive lock held).
    void ForgetAnalysisLocked();
    // The feature vector of the content read for the given version.
    Status ComputeFeatures(int32_t type, const SharedHandle<Buffer>& content, const Missing& missing);

    FileDetails details_;
    // The version of details_, settled or not as it was read.
    Version version_;
    const std::u16string path_;
    ReadWriteMutex lock_;
    int32_t type_ = 0;
    bool typeDetected_ = false;
    float* features_ = nullptr;
    uint32_t featureCount_ = 0;
    double score_ = -1.0;
};

}  // namespace gardelin
