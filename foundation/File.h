// File: the agent's one way to open, read, write, seek, map, copy, rename and delete files,
// read a whole file into memory, and learn a file's size, kind, final path and owner
// (log source "File").
//
// Paths are Unicode texts naming native Linux paths. A text stored as UTF-8 is used
// byte for byte (so a name that is not valid UTF-8, as listed from disk, still names its
// file); other encodings are converted to UTF-8 strictly. A path holding a zero unit is
// refused (-2 (InvalidParameter)): the system would silently cut it there.
//
// Rules every operation keeps:
// - The layer never follows a symbolic link (the Linux form of a reparse point) anywhere
//   along a path: every path is resolved from a directory descriptor without following
//   links (platform/PathResolution.h), and every later step of an operation works through
//   the descriptors it got, never by looking the path up again. So a directory that is
//   swapped for a link while an operation runs cannot move it outside its tree. Opens
//   refuse links (-14 (InvalidFile) where the check is made first, else the open fails);
//   copies, deletes, renames and tree walks act on a link in the last component itself. The
//   one routine that follows a link says so (GetStat).
// - The volume tracking log (any path containing ":\System Volume Information\tracking.log",
//   ignoring case) is never opened, mapped, read or cached.
// - A plain read open (Read) made on a thread whose property "SyncWorker" is "1" becomes a
//   busy test plus a native read open; on a thread whose "RequireOplocks" is "1" it takes a
//   read lease on the file first (foundation/Oplock.h) and the open File keeps a reference
//   to it, so a reader notices through IsOplockHeld when another process wants the file.
//   Write and read-write opens are never changed by thread properties.
// - Windows share modes have no Linux counterpart: other processes can open, change or
//   remove a file whatever share mode the agent asked for. The argument is accepted and
//   ignored; the only "sharing violation" Linux reports is ETXTBSY (writing a program that
//   is running), which becomes -151 (SharingViolation) like every other sharing violation.
// - Opens never wait on a FIFO, and a native open never waits for another process's lease
//   to be broken: it fails at once instead. Only a regular file is switched to blocking
//   reads after the open; a FIFO, socket or device stays non-blocking, so a silent writer
//   can never hold a reader up. Reads of a whole file by path take regular files only
//   unless the caller asks for any kind.
//
// Handles are file descriptors; -1 is the closed value and any descriptor >= 0 is valid.
// Every descriptor the layer opens is close-on-exec.
//
// Every failure is logged where it is detected at trace level with "Function returned
// error status (%s)", with the system status where a system call failed.
//
// Threads: a File belongs to one holder and has no lock; the static operations keep no
// state and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

// The facts statx(2) reports of one entry (File::VersionOf).
struct statx;

namespace gardelin {

class Buffer;
class OplockRef;
struct SecurityAttributes;

using FileHandle = int;
inline constexpr FileHandle kInvalidFileHandle = -1;

// The access codes of File::Open and File::Create: the generic rights, and four codes of
// the agent's own. Any other code is refused with -2 (InvalidParameter).
namespace FileAccess {
inline constexpr uint32_t Read = 0x80000000;
inline constexpr uint32_t Write = 0x40000000;
inline constexpr uint32_t ReadWrite = 0xC0000000;
inline constexpr uint32_t ReadWriteDelete = 0xC0010000;
// Take a read lease (oplock) first, then a native read open; sharing forced to 7.
inline constexpr uint32_t ReadRequireOplock = 0xC0010001;
// -151 (SharingViolation) when the file is busy (Oplocks::IsFileBusy), else a native read
// open.
inline constexpr uint32_t ReadSyncWorker = 0xC0010002;
// Native write open.
inline constexpr uint32_t NativeWrite = 0xC0010003;
// Native write open that completes at once when a lease stands in the way (the native
// open does so in any case).
inline constexpr uint32_t NativeWriteCompleteIfOplocked = 0xC0010004;
}  // namespace FileAccess

// Native access masks (File::NtOpen).
namespace FileRights {
inline constexpr uint32_t GenericRead = 0x80000000;
inline constexpr uint32_t GenericWrite = 0x40000000;
inline constexpr uint32_t GenericExecute = 0x20000000;
inline constexpr uint32_t GenericAll = 0x10000000;
inline constexpr uint32_t FileGenericRead = 0x120089;
inline constexpr uint32_t FileGenericWrite = 0x120116;
inline constexpr uint32_t FileWriteAttributes = 0x100;
}  // namespace FileRights

// Share modes (accepted, without effect on Linux: see above).
namespace FileShare {
inline constexpr uint32_t Read = 1;
inline constexpr uint32_t Write = 2;
inline constexpr uint32_t Delete = 4;
inline constexpr uint32_t All = 7;
}  // namespace FileShare

// Creation dispositions: the Win32 values (File::ToNtDisposition maps them to the native
// ones).
namespace FileDisposition {
inline constexpr uint32_t CreateNew = 1;
inline constexpr uint32_t CreateAlways = 2;
inline constexpr uint32_t OpenExisting = 3;
inline constexpr uint32_t OpenAlways = 4;
inline constexpr uint32_t TruncateExisting = 5;
}  // namespace FileDisposition

namespace NtDisposition {
inline constexpr uint32_t Supersede = 0;
inline constexpr uint32_t Open = 1;
inline constexpr uint32_t Create = 2;
inline constexpr uint32_t OpenIf = 3;
inline constexpr uint32_t Overwrite = 4;
inline constexpr uint32_t OverwriteIf = 5;
}  // namespace NtDisposition

// Native create options (File::NtOpen adds NonDirectoryFile, CompleteIfOplocked and
// OpenNoRecall to whatever the caller gives).
namespace NtCreateOptions {
inline constexpr uint32_t SynchronousIoNonAlert = 0x20;
inline constexpr uint32_t NonDirectoryFile = 0x40;
inline constexpr uint32_t CompleteIfOplocked = 0x100;
inline constexpr uint32_t OpenNoRecall = 0x400000;
}  // namespace NtCreateOptions

// Seek methods.
namespace FileSeek {
inline constexpr uint32_t Begin = 0;
inline constexpr uint32_t Current = 1;
inline constexpr uint32_t End = 2;
}  // namespace FileSeek

// What a read of a whole file by path accepts: regular files only (the default), or any
// kind of file the open gives (a FIFO or device is then read without waiting).
enum class FileKinds { RegularOnly, Any };

// File::GetStat: mode as stat reports it (0x4000 directory, 0x8000 regular file, with the
// permission bits), modification time (seconds since 1970) and size. Links are followed.
struct FileStat {
    uint16_t mode = 0;
    int64_t modificationTime = 0;
    int64_t size = 0;
};

// File::Stat: 0x4000 for a directory, else 0x8000, and the size; a link is described
// itself, not what it leads to.
struct FileBasicStat {
    uint16_t mode = 0;
    uint64_t size = 0;
};

// File::GetVersion: what tells one version of a file's content from another without reading
// it. Every write changes the change time, and nothing can set it back; a file replaced at the
// path changes the inode or the times. Times are Windows file times (100 ns units since 1601);
// the device is the statx major in the high and minor in the low 32 bits; a directory's size
// counts as 0.
//
// File times move in clock ticks, so a write in the same tick as the change time just read
// leaves the version as it was under other content: a version read while its file may still
// be being written does not vouch for the bytes read after it. `settled` says the change time
// lay at least kSettledSeconds before the moment the version was read; from then on any write
// shows as another version. Whatever is learnt from a file whose version had not settled is
// used for the question at hand and never kept to answer a later one.
struct FileVersion {
    static constexpr int64_t kSettledSeconds = 2;

    uint64_t lastWriteTime = 0;
    uint64_t changeTime = 0;
    uint64_t size = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    // The entry's type and permission bits as read (st_mode). No part of the comparison: a
    // change of them moves the change time.
    uint32_t mode = 0;
    bool settled = false;

    // Sets `settled` for a version read at readTime (a Windows file time taken before the read).
    void SettleAt(uint64_t readTime);
    // The same content version: `settled` tells only when it was read, and takes no part.
    bool operator==(const FileVersion& other) const {
        return lastWriteTime == other.lastWriteTime && changeTime == other.changeTime && size == other.size &&
               device == other.device && inode == other.inode;
    }
};

inline constexpr uint16_t kFileModeDirectory = 0x4000;
inline constexpr uint16_t kFileModeRegular = 0x8000;

// A read-only view of a whole file made by File::MapReadOnly. The view is a private copy
// of the file's bytes (read once when it is made), so a file that another process
// truncates or rewrites while the agent reads the view can neither change the bytes under
// the reader nor fault it.
struct MappedView {
    const void* base = nullptr;
    uint32_t size = 0;
    // File::UnmapView of the view, then empty. Nothing for an empty view.
    void Unmap();
};

class File {
public:
    File() noexcept = default;
    // Closes the handle and drops the oplock reference.
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    // Takes the other file's handle and oplock reference; the other is left closed.
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;

    // ---- Opening and handles ---------------------------------------------------------------

    // Opens an existing file (truncated when asked: the access must allow writing). Logs
    // its own failure once more before returning it. Statuses: -2 (InvalidParameter) empty
    // path or unknown access; -14 (InvalidFile) excluded path or a symbolic link;
    // -151 (SharingViolation) busy (synchronous worker) or a sharing violation; a lease
    // failure (foundation/Oplock.h); -5 (ExternalFailure) other open failures. Append moves
    // the position to the end. On failure the File is unchanged.
    Status Open(const Unicode& path, uint32_t access, bool append = false,
                uint32_t shareMode = FileShare::All, bool truncate = false);

    // Opens the file or creates it (an existing file is opened without being truncated).
    // A new file gets the permission bits of mode (callers pass 0666 or 0600; the process
    // umask applies). `reserved` is ignored.
    Status Create(const Unicode& path, uint32_t access, bool append = false, uint32_t mode = 0666,
                  uint32_t reserved = 0, uint32_t shareMode = FileShare::All);

    // Creates a file that must not exist yet (O_CREAT|O_EXCL): -21 (AlreadyExists) when the
    // path exists, a link included. Otherwise as Create.
    Status CreateNew(const Unicode& path, uint32_t access, uint32_t mode = 0666,
                     uint32_t shareMode = FileShare::All);

    // Opens with writes going straight to the disk (O_DSYNC); access must be Read, Write or
    // ReadWrite (-2 (InvalidParameter) otherwise); open-always creates a missing file (mode as
    // Create), else the file must exist. append, reserved and shareMode are ignored. Failure
    // -75 (CreateFileFailed); the new handle is attached to *out.
    static Status CreateWriteThrough(File* out, const Unicode& path, bool openAlways, uint32_t access,
                                     bool append = false, uint32_t mode = 0666, uint32_t reserved = 0,
                                     uint32_t shareMode = FileShare::All);

    // Closes the current handle and takes ownership of the given one; -2 (InvalidParameter)
    // for an invalid one.
    Status Attach(FileHandle handle);
    // Forgets the handle without closing it and hands it out; drops the oplock reference.
    FileHandle Detach();
    void Close();
    bool IsOpen() const { return IsValidHandle(handle_); }
    FileHandle GetHandle() const { return handle_; }
    static bool IsValidHandle(FileHandle handle) { return handle >= 0; }
    // Closes the handle in the slot when valid and sets the slot to -1.
    static void CloseHandleIfValid(FileHandle* handle);

    // True while the file holds an oplock reference whose lease is unbroken. A reader that
    // opened with an oplock tests it between chunks and stops as soon as it turns false.
    bool IsOplockHeld() const;

    // ---- Reading and writing an open file ---------------------------------------------------

    // Bytes read, or -1: null buffer or length above INT32_MAX (-2 (InvalidParameter) logged),
    // not open (-4 (InvalidState)), nothing read and the last call failed (-12 (IoError)).
    // With readAll the reads repeat until the request is filled, a call fails or a call
    // returns no bytes; bytes read before a failure are returned.
    int32_t Read(void* buffer, size_t length, bool readAll);
    // The same for writing.
    int32_t Write(const void* data, size_t length, bool writeAll);
    int32_t WriteBuffer(const Buffer& buffer, bool writeAll);

    // Moves the position (method FileSeek::Begin, Current, End). -2 (InvalidParameter) invalid
    // handle or method; -12 (IoError) with the system status when the system refuses; the new
    // position when asked.
    Status Seek(int64_t distance, uint32_t method, int64_t* position = nullptr);
    static Status SetPointer(FileHandle handle, int64_t distance, uint32_t method, int64_t* position);

    // -4 (InvalidState) not open; -5 (ExternalFailure) the size cannot be read.
    Status GetSize(uint64_t* size) const;

    // Reads the whole open file, from its current position, into *out (replaced).
    // -2 (InvalidParameter) not open, limit 0 or null out; -5 (ExternalFailure) the file
    // cannot be queried or read; -9 (InvalidType) a directory; -10 (TooBig) the file (or what
    // was read, if it grew meanwhile) is larger than the limit; -6 (OutOfMemory) no memory.
    // With addTerminator one zero byte follows the content in *out.
    Status ReadAll(Buffer* out, bool addTerminator, uint32_t limit);

    // Open for read (sharing 7), then ReadAll. With FileKinds::RegularOnly anything but a
    // regular file is -9 (InvalidType, a directory, a FIFO, a socket or a device) and is never
    // read.
    static Status ReadFile(const Unicode& path, Buffer* out, bool addTerminator, uint32_t limit,
                           FileKinds kinds = FileKinds::RegularOnly);

    // Largest file ReadAllRaw accepts.
    static constexpr uint64_t kReadAllRawLimit = 0x40000000;

    // Reads a whole regular file into a new block (Memory::Alloc; the caller frees it with
    // Memory::Free) and its length. -2 (InvalidParameter) for a null out-pointer, a non-null
    // *bytes or a null length; -14 (InvalidFile) excluded path; -5 (ExternalFailure) the open,
    // size query or a read failed, or the path is not a regular file (a FIFO or device is
    // never read); -10 (TooBig) larger than kReadAllRawLimit; -6 (OutOfMemory) no memory. The
    // reads continue until the whole file is read (a file that shrank meanwhile gives the
    // bytes it still had).
    static Status ReadAllRaw(const std::u16string& path, uint8_t** bytes, size_t* length);

    // Creates a new file (-21 (AlreadyExists) when the path exists, atomically:
    // O_CREAT|O_EXCL) and writes the whole buffer; -12 (IoError) when fewer bytes were
    // written.
    static Status WriteNewFile(const Unicode& path, const Buffer& buffer);

    // ---- Whole-file operations by path ----------------------------------------------------

    // Copies a regular file (a link is not followed). -2 (InvalidParameter) empty source or
    // destination; -21 (AlreadyExists) when the destination exists and overwrite is off;
    // -149 (CopyFileFailed, with the system status) when the copy fails. The copy is written
    // to a new temporary file beside the destination and then renamed onto it, so an existing
    // destination is replaced only by a complete copy and a failed copy leaves it as it was.
    // Permission bits and the modification time are copied.
    static Status Copy(const Unicode& source, const Unicode& destination, bool overwrite);

    // Logs "Renaming %s => %s" (info). -2 (InvalidParameter) empty source or destination; both
    // made absolute (their failure returned); equal absolute paths: nothing, 0. Otherwise a
    // rename that replaces the destination only when asked; across file systems a regular file
    // is copied and the source removed. Failure -149 (CopyFileFailed) with the system status.
    static Status Rename(const Unicode& source, const Unicode& destination, bool replace);

    // Removes a file (a link itself, never what it leads to). -2 (InvalidParameter) empty
    // path; -7 (NotFound, logged) missing; logs "Removing [%s]" (debug); a file without write
    // permission is made writable for the retry and set back when that fails too;
    // -12 (IoError) with the system status. A directory is not removed (-12 (IoError)).
    static Status Delete(const Unicode& path);

    // 0, or -1 with -2 (InvalidParameter) logged for a null path or output and
    // -14 (InvalidFile) logged when the path cannot be queried.
    static int32_t Stat(const char16_t* path, FileBasicStat* out);
    // -2 (InvalidParameter) empty path or null out; -14 (InvalidFile) when stat fails. This
    // one follows links, as stat does:
    // it reports what the path leads to and acts on nothing.
    static Status GetStat(const Unicode& path, FileStat* out);
    // The version of the entry at the path (a link is described itself, not followed) and
    // whether it is a regular file. -2 (InvalidParameter) empty path or null out; a failed
    // query is logged with the system status: -72 (ResolvePathFailed) when nothing is at the
    // path, else -5 (ExternalFailure).
    static Status GetVersion(const Unicode& path, FileVersion* out, bool* regular = nullptr);
    // The same for a UTF-16 path (as ToNativePath takes one), without a copy of it.
    static Status GetWideVersion(std::u16string_view path, FileVersion* out, bool* regular = nullptr);
    // The version of an open file (what it is, whatever names it now). -79 (OpenFileFailed)
    // (logged with the system status) when it cannot be examined or the descriptor is
    // negative; -2 (InvalidParameter) null out.
    static Status GetVersionOf(int file, FileVersion* out);
    // The version in the statx facts of an entry, as GetVersion reads it; readTime is the
    // wall clock (a Windows file time) taken before the facts were read.
    static FileVersion VersionOf(const struct statx& facts, uint64_t readTime);
    // True for a symbolic link, in the last component or anywhere before it; false (with
    // -7 (NotFound) logged) when the path cannot be queried.
    static bool IsReparsePoint(const Unicode& path);
    // The exclusion rule.
    static bool IsExcludedPath(const Unicode& path);

    // Maps (copies into a private read-only view) a whole regular file. -2 (InvalidParameter)
    // empty path, a null or non-null *base, a null size, limit 0 or an empty file;
    // -14 (InvalidFile) excluded path; -5 (ExternalFailure) a system call failed (a file that
    // shrank while read included); -9 (InvalidType) not a regular file; -10 (TooBig) larger
    // than the limit. Every failure also logs "Failed to map %s" (debug).
    static Status MapReadOnly(const Unicode& path, const void** base, uint32_t* size, uint32_t limit);
    static Status MapReadOnly(const Unicode& path, MappedView* view, uint32_t limit);
    // -2 (InvalidParameter) for a null base; -5 (ExternalFailure) when the system refuses.
    static Status UnmapView(const void* base, uint32_t size);

    // The path of the open file as the system names it now (a renamed file gives its new
    // name). -4 (InvalidState) not open; -14 (InvalidFile) when it cannot be read.
    Status GetFinalPath(Unicode* out) const;
    // The name of the account that owns the open file. -4 (InvalidState) not open;
    // -5 (ExternalFailure) when the owner cannot be read or has no account name.
    Status GetOwner(Unicode* out) const;
    // The name of the account with the user id `user`. -5 (ExternalFailure) when it has none.
    static Status AccountName(uint32_t user, Unicode* out);

    // ---- Native open and security (FileSecurity.cpp) ---------------------------------------

    // Opens without ever waiting: O_NOFOLLOW, O_NONBLOCK, O_CLOEXEC, and for a
    // FileGenericRead request O_NOATIME (reading leaves the last-access time alone; when the
    // system refuses it to a caller that does not own the file, the open is made once more
    // without it). A directory is refused (-5 (ExternalFailure)). A lease held by another
    // process (the "oplock break in progress" case) is -5 (ExternalFailure); ETXTBSY is
    // -151 (SharingViolation); other failures -5 (ExternalFailure). -2 (InvalidParameter) for
    // an empty path, a null out or an unknown disposition. A failed open leaves no handle.
    static Status NtOpen(const Unicode& path, uint32_t access, uint32_t shareMode, uint32_t ntDisposition,
                         uint32_t createOptions, FileHandle* out);
    // Win32 disposition 1..5 to the native one; -2 (InvalidParameter) otherwise.
    static Status ToNtDisposition(uint32_t disposition, uint32_t* ntDisposition);

    // Security descriptors (foundation/FileSecurity.h).
    static Status SecurityDescriptorFromString(const char16_t* sddl, SecurityAttributes* attributes);
    static Status BuildProtectedDirectorySecurity(SecurityAttributes* attributes, bool everyoneRead);
    static Status ProtectDirectory(const Unicode& path, bool everyoneRead);
    static Status SetProcessTrustLabel(const char16_t* objectName, uint32_t objectType, uint32_t accessMask,
                                       bool set);

    // ---- Directories (FileDirectories.cpp) -------------------------------------------------

    // mkdir. -2 (InvalidParameter) empty path; -5 (ExternalFailure) with the system status on
    // failure (an existing directory included). With attributes the directory gets their owner
    // and mode, else the default (0777 less the umask).
    static Status CreateDirectoryW(const std::u16string& path, const SecurityAttributes* attributes);
    static Status CreateDirectory(const Unicode& path);
    static Status CreateDirectoryWithSecurity(const Unicode& path, const SecurityAttributes* attributes);
    // rmdir. -2 (InvalidParameter) empty path; -12 (IoError) with the system status (a
    // directory that is not empty included).
    static Status RemoveDirectory(const Unicode& path);
    // Deletes a directory with everything in it, walking by descriptor without recursion
    // (any depth): links are removed without being followed, and directories on another
    // mount are not entered (removing them fails and is remembered). A file that cannot be deleted stops the
    // walk with its status; other failures are remembered and the last one returned. -2 (InvalidParameter)
    // empty path; -5 (ExternalFailure) when the directory cannot be opened (a link included).
    static Status DeleteTree(const Unicode& path);

    // ---- Paths -------------------------------------------------------------------------------

    // The path as the system takes it (see the top of this file): -2 (InvalidParameter) empty
    // or holding a zero unit, the conversion's status when it fails.
    static Status ToNativePath(const Unicode& path, std::string* out);

private:
    // The common core of Open, Create and CreateNew; disposition is a Win32 one.
    Status OpenInternal(uint32_t disposition, const Unicode& path, uint32_t access, bool append,
                        uint32_t shareMode, uint32_t mode);
    // Replaces the handle and oplock reference (closing the old handle).
    void TakeHandle(FileHandle handle, SharedHandle<OplockRef> oplock);

    FileHandle handle_ = kInvalidFileHandle;
    SharedHandle<OplockRef> oplock_;
};

}  // namespace gardelin
