// LoggingWriter: appends text to the agent's rotating log files.
//
// The files lie in one directory and are named "<prefix>-NNNNNN.log" with a six-digit index
// from 000000 to 999999. The writer appends to the current file until it holds the size
// limit or more (a file therefore ends with the line that crossed the limit), then closes it,
// moves to the next index (999999 wraps to 000000) and prunes the directory down to the
// number of older files to keep, oldest by modification time first (to the nanosecond:
// several files may be written within one second). The next file is
// created by the next write, so at most keep + 1 files lie in the directory.
//
// A file counts as a log file when its name matches "^<prefix>-([0-9]{6}).log$" without
// regard to case (the "." matches any character). Directories and symbolic links are
// never listed, opened or deleted. New files are created 0600: the records may carry
// anything the agent logs. Whoever could swap the directory or plant a file in it would
// receive every record, so the directory and every level above it must pass
// platform/DirectoryCheck.h (the agent's own, no link, not writable by others), and a log
// file is opened without following links, must be the agent's own with no other name, and
// is set to 0600 when it was not.
//
// The log shares its filesystem with the document log, which holds the documents not yet
// delivered: the log gives way first. Before every write it looks at the free space; below
// the reserve (kFreeSpaceReserve, at most an eighth of the filesystem) it deletes its older
// files, oldest first, and a line that would still eat into the reserve is not written
// (-233 (WriteFailed)), so a disk the log fills never costs a document.
//
// Threads: none of its own and no lock; one thread (the writer thread, or a test) owns the
// object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/File.h"
#include "foundation/Regex.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin {

// One log file found while listing: its path and modification time (seconds since 1970,
// and the nanoseconds within that second).
struct LogFileEntry {
    Unicode path;
    int64_t modificationTime = 0;
    int64_t modificationNanoseconds = 0;
};

class LoggingWriter {
public:
    // Indices run from 0 to kIndexLimit - 1.
    static constexpr uint32_t kIndexLimit = 1000000;

    LoggingWriter() = default;
    ~LoggingWriter() = default;
    LoggingWriter(const LoggingWriter&) = delete;
    LoggingWriter& operator=(const LoggingWriter&) = delete;

    // Makes the writer ready: -2 (InvalidParameter) for a size limit or keep count of 0, an
    // empty prefix or directory; -92 (NotDirectory) when the directory path or a level above
    // it names something else than a directory, or a link (a missing directory is created);
    // -15 (NotPermitted) when one of them belongs to another user or others may write to it
    // ("Refusing directory %s: ..." at error); -3 (InvalidInput) when the file-name pattern
    // does not compile; -7 (NotFound, "%s is not in valid format.") or -8 (InvalidValue) when
    // the newest file's index cannot be read; -14 (InvalidFile) when the current path is not a
    // regular file; -15 (NotPermitted) when it belongs to another user or has other names
    // ("Refusing log file %s: ..." at error); the open's failure otherwise. The newest listed
    // file becomes the current one (appended to), else index 0. Any failure resets the writer.
    Status Open(const Unicode& directory, const Unicode& prefix, uint64_t sizeLimit, uint32_t keep);

    // Appends the whole text to the current file (opening or creating it first after a
    // rotation) and rotates once the file holds the size limit or more. -4 (InvalidState) not
    // ready; -233 (WriteFailed) when the filesystem has no room above its reserve (see the
    // top); the open's failure; -12 (IoError) when the text could not be written completely
    // (the bytes written still count).
    Status Write(std::string_view text);

    // The free space the log leaves to others.
    static constexpr uint64_t kFreeSpaceReserve = 32ull * 1024 * 1024;

    // Closes the current file, moves to the next index and prunes. -4 (InvalidState) not
    // ready.
    Status Rotate();

    // Deletes the oldest log files until no more than the keep count remain; failures to
    // delete are ignored. A listing failure is returned.
    Status Prune();

    // The log files of the directory, oldest first (equal times in listing order).
    // -37 (UnexpectedFailure) pattern not compiled; -2 (InvalidParameter) no directory;
    // -10 (TooBig, "Too many results (%d) for[%s] against:") when a name yields more captures
    // than expected; a failure to read a modification time ends the listing with its status.
    Status ListLogFiles(std::vector<LogFileEntry>* out) const;

    // Closes the file and forgets the paths, limits and pattern: not ready.
    void Reset();

    bool IsReady() const { return ready_; }
    uint32_t CurrentIndex() const { return index_; }
    const Unicode& CurrentPath() const { return currentPath_; }
    bool IsFileOpen() const { return file_.IsOpen(); }
    uint64_t BytesInFile() const { return bytes_; }

    // "<prefix>-NNNNNN.log" of an index.
    static Unicode FileName(const Unicode& prefix, uint32_t index);

private:
    // Opens the current path for appending, or creates it (0600); -14 (InvalidFile) when the
    // path exists and is not a regular file; -15 (NotPermitted) for another user's file or one
    // with other names; -101 (SetPermissionsFailed) when its mode cannot be set to 0600.
    Status OpenCurrentFile();
    // Checks (and creates when missing) the log directory; see Open.
    static Status SecureDirectory(const std::string& native);
    // Makes room for `length` bytes above the reserve, deleting older log files when it
    // must; false when there is none.
    bool GiveWay(size_t length);
    // Reads the index captured from a file's name.
    Status IndexFromPath(const Unicode& path, uint32_t* index) const;
    Unicode PathOfIndex(uint32_t index) const;

    uint32_t index_ = 0;
    File file_;
    Unicode directory_;
    Unicode prefix_;
    Unicode currentPath_;
    uint64_t sizeLimit_ = 0;
    uint64_t bytes_ = 0;
    uint32_t keep_ = 0;
    bool ready_ = false;
    Regex pattern_;
};

}  // namespace gardelin
