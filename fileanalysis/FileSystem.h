// FileSystem: what a path is (attributes, size, times, identity, and on request its
// digests, import hash and parsed PE information) and which files lie in a directory.
//
// Paths are native Linux paths. The attributes are those of platform/FileAttributes.h
// (lstat: a symbolic link is a reparse point 0x400 and is never followed for the facts, a
// directory 0x10, read-only 0x1, else normal 0x80). Times are Windows file times (100 ns
// units since 1601-01-01 UTC): last write from the modification time, last access from the
// access time, creation from the birth time, or the change time where the file system
// keeps no birth time.
//
// Files are never mapped live: a file under 10 MiB is read once into a private copy
// (File::MapReadOnly) and every digest and parse of one call runs on those bytes; larger
// files are read from disk by the hash and the parser themselves.
//
// FileDetails is also the copyable part of every file object (FileObject.h).
//
// Threads: no state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fileanalysis/DocInfo.h"
#include "fileanalysis/PeInfo.h"
#include "foundation/Hash.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin {

struct FileDetails {
    // The path as given; a directory's ends with "/".
    std::u16string path;
    // Bytes; 0 for a directory.
    uint64_t size = 0;
    // Windows file times, filled only when times are asked for.
    uint64_t lastWriteTime = 0;
    uint64_t lastAccessTime = 0;
    uint64_t creationTime = 0;
    uint32_t attributes = 0;
    FileHashes hashes;
    // Lower-case hexadecimal MD5 of the import list.
    std::string importHash;
    // Parsed PE information with its Authenticode result (peInfo.signer).
    PeInfo peInfo;
    bool peInfoPresent = false;
    DocInfo docInfo;
    bool docInfoPresent = false;
    // The file's identity beside its times, so that a rewrite within the clock's grain or
    // a rename over the path is seen as a change: the change time (a Windows file time,
    // filled with the times) and the device and inode numbers (always filled).
    uint64_t changeTime = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
};

// Switches of FileSystem::GetFileDetails, all off by default.
struct FileDetailsOptions {
    // Compute whichever of MD5, SHA-1 and SHA-256 is still empty.
    bool hashes = false;
    // Fill the three file times and the change time.
    bool times = false;
    bool reserved2 = false;
    // Let hashing read files over 1 GiB.
    bool largeFiles = false;
    // Parse the PE image (full parse).
    bool peInfo = false;
    // Parse the PE image (basic parse) when not yet parsed, then compute the import hash.
    bool importHash = false;
    bool reserved6 = false;
    bool reserved7 = false;
};

namespace FileSystem {

// Files below this size are read once into a private copy for hashing and parsing.
inline constexpr uint64_t kMapLimit = 0xA00000;

// Fills *details for the path (the path is stored first). -2 (InvalidParameter) for an empty
// path or a null record; -72 (ResolvePathFailed) when nothing exists at the path (or a
// directory on the way is missing); -5 (ExternalFailure) for any other refusal of the query,
// logged with the system status. Failures of the hashes and parses the options ask for do not
// change the result.
Status GetFileDetails(const std::u16string& path, FileDetails* details, const FileDetailsOptions& options);
Status GetFileDetailsU(const Unicode& path, FileDetails* details, const FileDetailsOptions& options);

// The entries of a directory as "<directory>/<name>" (one trailing "/" of the directory
// dropped), in the order the system lists them, "." and ".." left out. With filesOnly,
// directories and symbolic links are left out too; links are never followed.
// -2 (InvalidParameter) for an empty path or a null list; -14 (InvalidFile) when the directory
// cannot be opened (logged at trace).
Status ListDirectory(const Unicode& directory, std::vector<Unicode>* entries, bool filesOnly);

}  // namespace FileSystem
}  // namespace gardelin
