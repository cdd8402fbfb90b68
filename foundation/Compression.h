// Compression: zlib-format compression of whole buffers and zip archives.
//
// zlib format (zlib):
// - Compress deflates a buffer at the library's default level into a new array.
// - Uncompress inflates one zlib stream into a new array of at most the caller's expected
//   size, and never more than kMaxUncompressedSize (1 GiB). The output grows as bytes are
//   produced, so a forged expected size costs no memory until the stream really yields
//   that much; a stream that needs more room than the expected size fails (library status
//   Z_BUF_ERROR, -5), as does a corrupt or truncated one (Z_DATA_ERROR, -3).
//   Arrays handed out are freed by the caller with Compression::Free.
//
// Zip archives (libzip):
// - AddFileToZip adds one file to an archive on disk, creating the archive or appending
//   to it. The archive is always written to a temporary file beside it and renamed over
//   it at the end, so a failure never leaves a damaged package behind: the archive is
//   either the old one or the complete new one. Appending a name the archive already
//   holds replaces that entry, so a package never carries two entries of one name.
// - ExtractFromZipFile / ExtractFromZipMemory extract every entry whose last path part
//   (after the last "/" or "\") equals the wanted name, in archive order. Archives are
//   outside input: an entry is extracted only when its declared size is within the
//   caller's limit, and the inflated bytes are counted while they are read, so an entry
//   whose data inflates to more than it declares (a zip bomb) is stopped one byte past its
//   declared size and skipped. At most kMaxMatchingEntries matching entries are examined;
//   later matches are ignored (logged), which bounds the memory one archive can take to
//   kMaxMatchingEntries times the limit.
//
// Every failure is logged at trace level (source "Compression") where it is detected,
// except the failure to open an archive for extraction (-74 (DecompressFailed)), which callers
// use as a plain "is this a zip" test. Every allocation made by a failing call is freed.
//
// Threads: no shared state; every call may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/Buffer.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin::Compression {

// Largest output Uncompress will produce (1,073,741,824 bytes; exactly that is allowed).
inline constexpr size_t kMaxUncompressedSize = 0x40000000;
// The level the agent's own archives are written with.
inline constexpr uint16_t kDefaultZipLevel = 6;
// The size limit callers use for extracted entries (100 MiB).
inline constexpr size_t kDefaultZipEntryLimit = 0x6400000;
// Matching entries examined per extraction.
inline constexpr size_t kMaxMatchingEntries = 8;

// zlib-format compression of (data, length) at the default level. *out must be null on
// entry; it receives a new array and *outLength the compressed size. -2 (InvalidParameter) for
// null data, a zero length, a missing or non-null *out or a missing outLength;
// -6 (OutOfMemory) without memory (or for a length whose bound does not fit in size_t);
// -186 (CompressFailed) when the library fails.
Status Compress(const void* data, size_t length, uint8_t** out, size_t* outLength);

// Inflates one zlib stream of (data, length) into a new array of at most expectedSize
// bytes. -2 (InvalidParameter) for null data, a zero length, a missing or non-null *out or a
// missing outLength; -6 (OutOfMemory) for an expected size of 2 GiB or more, or above
// kMaxUncompressedSize (the latter logged "Refusing to decompress to %zu bytes" at error
// level), and without memory; -74 (DecompressFailed) when the stream is corrupt, truncated or
// longer than expectedSize ("Decompression failed with status: [%d]" at info level). On
// success *outLength is the inflated size (which may be below expectedSize). *libraryStatus,
// when given, gets the zlib status (Z_OK 0, Z_DATA_ERROR -3, Z_MEM_ERROR -4, Z_BUF_ERROR -5),
// 0 for refusals made before inflation began.
Status Uncompress(const void* data, size_t length, size_t expectedSize, uint8_t** out, size_t* outLength,
                  int* libraryStatus = nullptr);

// Uncompress of the input buffer's bytes, the result copied into *out (replacing its
// content). -2 (InvalidParameter) for a missing out.
Status UncompressBuffer(const Buffer& input, size_t expectedSize, Buffer* out);

// Frees an array handed out by Compress or Uncompress; null is ignored.
void Free(void* bytes) noexcept;

// Adds the file at sourcePath to the archive at archivePath as nameInArchive. The low four
// bits of levelAndFlags are the deflate level (0 stores the file uncompressed; 1 to 9 as
// zlib; 10 is taken as 9); the other bits are ignored. With append, an existing archive
// keeps its entries (one of the same name is replaced); an archive that is absent or is
// not a zip is created anew, as it is without append. -2 (InvalidParameter) for an empty path
// or name; -186 (CompressFailed) for any failure of the archiver (the source missing or
// unreadable, the archive directory not writable, ...), the archive on disk then being left as
// it was.
Status AddFileToZip(const Unicode& sourcePath, const Unicode& archivePath, const Unicode& nameInArchive,
                    uint16_t levelAndFlags, bool append);

// Extracts the matching entries of the archive at archivePath into *out (replaced only on
// success). -2 (InvalidParameter) for an empty path or wanted name, or a missing out;
// -74 (DecompressFailed, not logged) when the archive cannot be opened; -14 (InvalidFile) when
// it has no entries or no matching entry could be extracted within sizeLimit.
Status ExtractFromZipFile(const Unicode& archivePath, const Unicode& wantedName,
                          std::vector<SharedHandle<Buffer>>* out, size_t sizeLimit,
                          Unicode::CaseMode caseMode);

// The same over an archive held in memory (the bytes are only read, never kept).
// -2 (InvalidParameter) also for null data or a zero length.
Status ExtractFromZipMemory(const void* data, size_t length, const Unicode& wantedName,
                            std::vector<SharedHandle<Buffer>>* out, size_t sizeLimit,
                            Unicode::CaseMode caseMode);
// Of the entries whose last path part equals the wanted name and whose declared size is
// within sizeLimit, extracts only the one with the largest declared size (the first of
// equals), with the same counted read. -74 (DecompressFailed, not logged) when the bytes are
// no zip archive; -14 (InvalidFile) when no entry qualifies or the chosen one fails its read.
Status ExtractLargestFromZipMemory(const void* data, size_t length, const Unicode& wantedName,
                                   SharedHandle<Buffer>* out, size_t sizeLimit, Unicode::CaseMode caseMode);

}  // namespace gardelin::Compression
