#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <map>

#include "foundation/Buffer.h"
#include "foundation/File.h"
#include "foundation/Memory.h"
#include "foundation/Oplock.h"
#include "foundation/Strings.h"
#include "foundation/Thread.h"
#include "foundation/testing/Wait.h"
#include "foundation/tests/FileTestSupport.h"
#include "platform/Descriptor.h"

namespace gardelin {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::TempDirectory;
using testing::WriteFile;
using testing::WriterProcess;

// Runs the body on a named thread carrying the given properties.
void RunOnThread(const std::map<std::string, std::string>& properties, const std::function<void()>& body) {
    Thread thread("FileTestWorker");
    for (const auto& [name, value] : properties) thread.SetProperty(name, value);
    const auto routine = [](void* argument) -> uint32_t {
        (*static_cast<const std::function<void()>*>(argument))();
        return 0;
    };
    ASSERT_EQ(thread.Start(routine, const_cast<std::function<void()>*>(&body)), Status::Success);
    ASSERT_EQ(thread.Join(), Status::Success);
}

class FileTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return dir_ / name; }

    TempDirectory dir_;
};

TEST_F(FileTest, TheTrackingLogIsNeverTouched) {
    for (const char* path : {"C:\\System Volume Information\\tracking.log",
                             "/mnt/d:\\SYSTEM VOLUME INFORMATION\\Tracking.LOG.old",
                             "x:\\system volume information\\TRACKING.log"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(File::IsExcludedPath(Unicode(path)));
        EXPECT_TRUE(File::IsExcludedPath(Unicode(std::u16string(Unicode(path).GetWide(false)))));
        File file;
        EXPECT_EQ(file.Open(Unicode(path), FileAccess::Read), Status::InvalidFile);
        const void* base = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(File::MapReadOnly(Unicode(path), &base, &size, 100), Status::InvalidFile);
        uint8_t* bytes = nullptr;
        size_t length = 0;
        EXPECT_EQ(File::ReadAllRaw(Unicode(path).GetWide(false), &bytes, &length), Status::InvalidFile);
    }
    EXPECT_FALSE(File::IsExcludedPath(Unicode("/System Volume Information/tracking.log")));
    EXPECT_FALSE(File::IsExcludedPath(Unicode("")));
}

TEST_F(FileTest, LinksAreNeverOpenedWhateverTheAccessOrThread) {
    WriteFile(Path("target"), "secret");
    ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
    ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
    const std::function<void()> check = [&] {
        for (const char* name : {"link", "dangling"}) {
            for (uint32_t access :
                 {FileAccess::Read, FileAccess::Write, FileAccess::ReadWrite, FileAccess::ReadRequireOplock,
                  FileAccess::ReadSyncWorker, FileAccess::NativeWrite}) {
                File file;
                EXPECT_EQ(file.Open(Unicode(Path(name)), access), Status::InvalidFile)
                    << name << " " << access;
                EXPECT_FALSE(file.IsOpen());
            }
            File created;
            EXPECT_EQ(created.Create(Unicode(Path(name)), FileAccess::Write), Status::InvalidFile);
        }
    };
    check();
    RunOnThread({{"SyncWorker", "1"}}, check);
    RunOnThread({{"RequireOplocks", "1"}}, check);
    EXPECT_EQ(ReadFile(Path("target")), "secret");
    EXPECT_FALSE(Exists(Path("nowhere")));
    EXPECT_TRUE(File::IsReparsePoint(Unicode(Path("link"))));
    EXPECT_FALSE(File::IsReparsePoint(Unicode(Path("target"))));
    EXPECT_FALSE(File::IsReparsePoint(Unicode(Path("missing"))));
}

TEST_F(FileTest, OpenRefusesUnknownAccessAndEmptyPaths) {
    WriteFile(Path("a"), "x");
    File file;
    EXPECT_EQ(file.Open(Unicode(Path("a")), 0x12345678), Status::InvalidParameter);
    EXPECT_EQ(file.Open(Unicode(""), FileAccess::Read), Status::InvalidParameter);
    EXPECT_EQ(file.Open(Unicode("/tmp/a\0b", 8, UnicodeEncoding::Utf8), FileAccess::Read),
              Status::InvalidParameter);
    EXPECT_EQ(file.Open(Unicode(Path("missing")), FileAccess::Read), Status::ExternalFailure);
    EXPECT_FALSE(file.IsOpen());
}

TEST_F(FileTest, SyncWorkerReadsNeverWaitAndRefuseBusyFiles) {
    const std::string path = Path("busy");
    WriteFile(path, "data");
    WriterProcess writer(path);
    ASSERT_TRUE(writer.WaitOpened());

    RunOnThread({{"SyncWorker", "1"}}, [&] {
        File file;
        EXPECT_EQ(file.Open(Unicode(path), FileAccess::Read), Status::SharingViolation);
        // Only a plain read is changed by the property.
        File readWrite;
        EXPECT_EQ(readWrite.Open(Unicode(path), FileAccess::ReadWrite), Status::Success);
        // A file that does not exist is reported as missing.
        File missing;
        EXPECT_EQ(missing.Open(Unicode(Path("missing")), FileAccess::Read), Status::ExternalFailure);
    });
    for (const char* value : {"0", "yes", ""}) {
        RunOnThread({{"SyncWorker", value}}, [&] {
            File file;
            EXPECT_EQ(file.Open(Unicode(path), FileAccess::Read), Status::Success) << value;
        });
    }
    File plain;
    EXPECT_EQ(plain.Open(Unicode(path), FileAccess::Read), Status::Success);
    EXPECT_EQ(writer.Finish(), 0);

    // Once idle the synchronous worker reads it natively, leaving its access time alone.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const struct timespec old[2] = {{before.st_mtim.tv_sec - 100000, 0}, {UTIME_OMIT, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    RunOnThread({{"SyncWorker", "1"}}, [&] {
        File file;
        ASSERT_EQ(file.Open(Unicode(path), FileAccess::Read), Status::Success);
        char buffer[8];
        EXPECT_EQ(file.Read(buffer, sizeof(buffer), true), 4);
    });
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_atim.tv_sec, before.st_mtim.tv_sec - 100000);
}

TEST_F(FileTest, RequireOplocksReadsHoldALeaseUntilAnotherProcessWrites) {
    const std::string path = Path("scored");
    WriteFile(path, "0123456789");
    RunOnThread({{"RequireOplocks", "1"}}, [&] {
        {
            // Writing opens are never turned into oplocked reads.
            File writer;
            ASSERT_EQ(writer.Open(Unicode(path), FileAccess::ReadWrite), Status::Success);
            EXPECT_FALSE(writer.IsOplockHeld());
            EXPECT_EQ(Oplocks::ReferenceCount(path), 0u);
        }
        File first;
        File second;
        ASSERT_EQ(first.Open(Unicode(path), FileAccess::Read), Status::Success);
        ASSERT_EQ(second.Open(Unicode(path), FileAccess::Read, false, FileShare::Read), Status::Success);
        EXPECT_TRUE(first.IsOplockHeld());
        EXPECT_EQ(Oplocks::ReferenceCount(path), 2u);

        WriterProcess other(path);
        ASSERT_TRUE(other.WaitOpened());
        EXPECT_FALSE(first.IsOplockHeld());
        EXPECT_FALSE(second.IsOplockHeld());
        first.Close();
        EXPECT_EQ(Oplocks::ReferenceCount(path), 1u);
        second.Close();
        EXPECT_EQ(Oplocks::ReferenceCount(path), 0u);
    });
    RunOnThread({{"RequireOplocks", "0"}}, [&] {
        File file;
        ASSERT_EQ(file.Open(Unicode(path), FileAccess::Read), Status::Success);
        EXPECT_FALSE(file.IsOplockHeld());
    });
    // Both properties: the oplock wins.
    RunOnThread({{"RequireOplocks", "1"}, {"SyncWorker", "1"}}, [&] {
        File file;
        ASSERT_EQ(file.Open(Unicode(path), FileAccess::Read), Status::Success);
        EXPECT_TRUE(file.IsOplockHeld());
    });
}

// A read under a lease of a file someone is writing is "in use" (-151 (SharingViolation)), the
// answer its callers retry on, whether the writer is another process or another descriptor of
// ours.
TEST_F(FileTest, RequireOplocksReadOfAFileOpenForWritingIsASharingViolation) {
    const std::string path = Path("being-written");
    WriteFile(path, "partial");
    {
        WriterProcess other(path);
        ASSERT_TRUE(other.WaitOpened());
        RunOnThread({{"RequireOplocks", "1"}}, [&] {
            File file;
            EXPECT_EQ(file.Open(Unicode(path), FileAccess::Read), Status::SharingViolation);
            EXPECT_FALSE(file.IsOpen());
        });
        EXPECT_EQ(other.Finish(), 0);
    }
    EXPECT_EQ(Oplocks::ReferenceCount(path), 0u);
    {
        File ours;
        ASSERT_EQ(ours.Open(Unicode(path), FileAccess::Write), Status::Success);
        RunOnThread({{"RequireOplocks", "1"}}, [&] {
            File file;
            EXPECT_EQ(file.Open(Unicode(path), FileAccess::Read), Status::SharingViolation);
        });
    }
    // Once the writers are gone the read is granted.
    RunOnThread({{"RequireOplocks", "1"}}, [&] {
        File file;
        ASSERT_EQ(file.Open(Unicode(path), FileAccess::Read), Status::Success);
        EXPECT_TRUE(file.IsOplockHeld());
    });
}

TEST_F(FileTest, CreateKeepsContentsAndAppendWritesAtTheEnd) {
    const std::string path = Path("log");
    WriteFile(path, "first;");
    {
        File file;
        ASSERT_EQ(file.Create(Unicode(path), FileAccess::Write, true), Status::Success);
        EXPECT_EQ(file.Write("second", 6, true), 6);
    }
    EXPECT_EQ(ReadFile(path), "first;second");
    {
        File file;
        ASSERT_EQ(file.Open(Unicode(path), FileAccess::ReadWrite, false, FileShare::All, true),
                  Status::Success);
        uint64_t size = 1;
        EXPECT_EQ(file.GetSize(&size), Status::Success);
        EXPECT_EQ(size, 0u);
    }
    // A new file gets the mode asked for.
    File secret;
    ASSERT_EQ(secret.Create(Unicode(Path("secret")), FileAccess::Write, false, 0600), Status::Success);
    struct stat st {};
    ASSERT_EQ(::stat(Path("secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Create-if-absent never takes an existing name.
    File exclusive;
    EXPECT_EQ(exclusive.CreateNew(Unicode(Path("secret")), FileAccess::Write), Status::AlreadyExists);
}

TEST_F(FileTest, ReadWriteSeekAndHandles) {
    File file;
    char buffer[16] = {};
    EXPECT_EQ(file.Read(buffer, sizeof(buffer), true), -1);
    EXPECT_EQ(file.Write("x", 1, true), -1);
    EXPECT_EQ(file.Seek(0, FileSeek::Begin), Status::InvalidParameter);
    uint64_t size = 0;
    EXPECT_EQ(file.GetSize(&size), Status::InvalidState);

    ASSERT_EQ(file.Create(Unicode(Path("rw")), FileAccess::ReadWrite), Status::Success);
    EXPECT_EQ(file.Read(nullptr, 4, true), -1);
    EXPECT_EQ(file.Read(buffer, static_cast<size_t>(INT32_MAX) + 1, true), -1);
    EXPECT_EQ(file.Write("hello world", 11, true), 11);
    int64_t position = -1;
    EXPECT_EQ(file.Seek(-5, FileSeek::End, &position), Status::Success);
    EXPECT_EQ(position, 6);
    EXPECT_EQ(file.Read(buffer, sizeof(buffer), true), 5);
    EXPECT_EQ(std::string(buffer, 5), "world");
    EXPECT_EQ(file.Seek(0, 3), Status::InvalidParameter);
    EXPECT_EQ(file.Seek(-100, FileSeek::Begin), Status::IoError);

    const FileHandle handle = file.Detach();
    EXPECT_FALSE(file.IsOpen());
    File other;
    EXPECT_EQ(other.Attach(kInvalidFileHandle), Status::InvalidParameter);
    ASSERT_EQ(other.Attach(handle), Status::Success);
    EXPECT_EQ(other.Seek(0, FileSeek::Begin), Status::Success);
    EXPECT_EQ(other.Read(buffer, 5, false), 5);
    File moved(std::move(other));
    EXPECT_FALSE(other.IsOpen());
    EXPECT_TRUE(moved.IsOpen());
}

TEST_F(FileTest, ReadAll) {
    WriteFile(Path("empty"), "");
    WriteFile(Path("nine"), "123456789");
    Buffer buffer;
    File file;
    EXPECT_EQ(file.ReadAll(&buffer, false, 100), Status::InvalidParameter);

    ASSERT_EQ(File::ReadFile(Unicode(Path("empty")), &buffer, true, 100), Status::Success);
    ASSERT_EQ(buffer.Size(), 1u);
    EXPECT_EQ(buffer.Data()[0], 0);
    ASSERT_EQ(File::ReadFile(Unicode(Path("nine")), &buffer, false, 9), Status::Success);
    EXPECT_EQ(buffer.View(), "123456789");
    EXPECT_EQ(File::ReadFile(Unicode(Path("nine")), &buffer, false, 8), Status::TooBig);
    EXPECT_EQ(File::ReadFile(Unicode(dir_.Path()), &buffer, false, 100), Status::InvalidType);
    EXPECT_EQ(File::ReadFile(Unicode(Path("nine")), &buffer, false, 0), Status::InvalidParameter);
    EXPECT_EQ(File::ReadFile(Unicode(Path("missing")), &buffer, false, 10), Status::ExternalFailure);

    // Files larger than one chunk, and files that report no size, are read whole.
    std::string big(200000, 'b');
    big[199999] = 'e';
    WriteFile(Path("big"), big);
    ASSERT_EQ(File::ReadFile(Unicode(Path("big")), &buffer, false, 1 << 20), Status::Success);
    EXPECT_EQ(buffer.View(), big);
    ASSERT_EQ(File::ReadFile(Unicode("/proc/self/status"), &buffer, true, 1 << 20), Status::Success);
    EXPECT_NE(buffer.View().find("Pid:"), std::string_view::npos);
}

// The fault: a read of a named path opened a FIFO without waiting and then cleared the
// non-blocking flag, so the read waited as long as a writer that held the FIFO open and
// wrote nothing liked. Reads of named paths now take regular files only unless asked.
TEST_F(FileTest, ReadingAFifoReturnsAtOnce) {
    const std::string fifo = Path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A silent writer: holds the FIFO open and never writes.
    Platform::Descriptor writer(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(writer.Get(), 0);
    struct Case {
        const char* name;
        std::function<Status()> read;
        Status expected;
    };
    const Case cases[] = {
        {"ReadFile",
         [&] {
             Buffer buffer;
             return File::ReadFile(Unicode(fifo), &buffer, false, 100);
         },
         Status::InvalidType},
        {"ReadFile of any kind",
         [&] {
             Buffer buffer;
             return File::ReadFile(Unicode(fifo), &buffer, false, 100, FileKinds::Any);
         },
         Status::ExternalFailure},
        {"ReadAllRaw",
         [&] {
             uint8_t* bytes = nullptr;
             size_t length = 0;
             const Status status = File::ReadAllRaw(Unicode(fifo).GetWide(false), &bytes, &length);
             Memory::Free(bytes);
             return status;
         },
         Status::ExternalFailure},
        {"Open and ReadAll",
         [&] {
             File file;
             Buffer buffer;
             const Status status = file.Open(Unicode(fifo), FileAccess::Read);
             return status != Status::Success ? status : file.ReadAll(&buffer, false, 100);
         },
         Status::ExternalFailure},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        auto result = std::async(std::launch::async, item.read);
        const bool returned =
            result.wait_for(gardelin::testing::Scaled(std::chrono::seconds(5))) == std::future_status::ready;
        if (!returned) (void)::write(writer.Get(), "x", 1);  // let the stuck read end the test
        ASSERT_TRUE(returned);
        EXPECT_EQ(result.get(), item.expected);
    }
}

TEST_F(FileTest, ReadAllRaw) {
    WriteFile(Path("raw"), std::string("a\0b", 3));
    uint8_t* bytes = nullptr;
    size_t length = 0;
    ASSERT_EQ(File::ReadAllRaw(Unicode(Path("raw")).GetWide(false), &bytes, &length), Status::Success);
    ASSERT_EQ(length, 3u);
    EXPECT_EQ(std::memcmp(bytes, "a\0b", 3), 0);
    EXPECT_EQ(File::ReadAllRaw(Unicode(Path("raw")).GetWide(false), &bytes, &length),
              Status::InvalidParameter);
    Memory::Free(bytes);
    bytes = nullptr;
    EXPECT_EQ(File::ReadAllRaw(Unicode(Path("raw")).GetWide(false), &bytes, nullptr),
              Status::InvalidParameter);
    EXPECT_EQ(File::ReadAllRaw(Unicode(Path("missing")).GetWide(false), &bytes, &length),
              Status::ExternalFailure);
    EXPECT_EQ(bytes, nullptr);

    WriteFile(Path("empty"), "");
    ASSERT_EQ(File::ReadAllRaw(Unicode(Path("empty")).GetWide(false), &bytes, &length), Status::Success);
    EXPECT_EQ(length, 0u);
    Memory::Free(bytes);
}

TEST_F(FileTest, WriteNewFileNeverTakesAnExistingName) {
    const Buffer content(std::string_view("payload"));
    ASSERT_EQ(File::WriteNewFile(Unicode(Path("new")), content), Status::Success);
    EXPECT_EQ(ReadFile(Path("new")), "payload");
    EXPECT_EQ(File::WriteNewFile(Unicode(Path("new")), Buffer(std::string_view("other"))),
              Status::AlreadyExists);
    EXPECT_EQ(ReadFile(Path("new")), "payload");
    // A planted link is an existing name too: its target is never written.
    ASSERT_EQ(::symlink(Path("victim").c_str(), Path("planted").c_str()), 0);
    EXPECT_EQ(File::WriteNewFile(Unicode(Path("planted")), content), Status::AlreadyExists);
    EXPECT_FALSE(Exists(Path("victim")));
}

TEST_F(FileTest, CopyNeverLosesTheDestination) {
    WriteFile(Path("source"), "new content", {.mode = 0640});
    WriteFile(Path("destination"), "old content");

    EXPECT_EQ(File::Copy(Unicode(Path("source")), Unicode(Path("destination")), false),
              Status::AlreadyExists);
    EXPECT_EQ(ReadFile(Path("destination")), "old content");
    EXPECT_EQ(ReadFile(Path("source")), "new content");

    // A copy that fails (the source is gone, or is a directory or a link) leaves it.
    EXPECT_EQ(File::Copy(Unicode(Path("missing")), Unicode(Path("destination")), true),
              Status::CopyFileFailed);
    EXPECT_EQ(File::Copy(Unicode(dir_.Path()), Unicode(Path("destination")), true), Status::CopyFileFailed);
    ASSERT_EQ(::symlink(Path("source").c_str(), Path("link").c_str()), 0);
    EXPECT_EQ(File::Copy(Unicode(Path("link")), Unicode(Path("destination")), true), Status::CopyFileFailed);
    EXPECT_EQ(ReadFile(Path("destination")), "old content");

    ASSERT_EQ(File::Copy(Unicode(Path("source")), Unicode(Path("destination")), true), Status::Success);
    EXPECT_EQ(ReadFile(Path("destination")), "new content");
    ASSERT_EQ(File::Copy(Unicode(Path("source")), Unicode(Path("fresh")), false), Status::Success);
    struct stat st {};
    ASSERT_EQ(::stat(Path("fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    EXPECT_EQ(File::Copy(Unicode(""), Unicode(Path("x")), true), Status::InvalidParameter);
    // Nothing temporary is left behind.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.Path())) ++entries;
    EXPECT_EQ(entries, 4u);  // source, destination, link and fresh
}

TEST_F(FileTest, Rename) {
    WriteFile(Path("a"), "A");
    WriteFile(Path("b"), "B");
    // The same file written differently: nothing happens.
    EXPECT_EQ(File::Rename(Unicode(Path("a")), Unicode(dir_.Path() + "/./sub/../a"), false), Status::Success);
    EXPECT_EQ(ReadFile(Path("a")), "A");

    EXPECT_EQ(File::Rename(Unicode(Path("a")), Unicode(Path("b")), false), Status::CopyFileFailed);
    EXPECT_EQ(ReadFile(Path("a")), "A");
    EXPECT_EQ(ReadFile(Path("b")), "B");
    EXPECT_EQ(File::Rename(Unicode(Path("a")), Unicode(Path("b")), true), Status::Success);
    EXPECT_EQ(ReadFile(Path("b")), "A");
    EXPECT_FALSE(Exists(Path("a")));
    EXPECT_EQ(File::Rename(Unicode(Path("b")), Unicode(Path("c")), false), Status::Success);
    EXPECT_EQ(ReadFile(Path("c")), "A");
    EXPECT_EQ(File::Rename(Unicode(""), Unicode(Path("c")), false), Status::InvalidParameter);
    EXPECT_EQ(File::Rename(Unicode(Path("missing")), Unicode(Path("d")), true), Status::CopyFileFailed);
}

TEST_F(FileTest, Delete) {
    WriteFile(Path("read-only"), "x", {.mode = 0444});
    ASSERT_EQ(::chmod(Path("read-only").c_str(), 0444), 0);
    EXPECT_EQ(File::Delete(Unicode(Path("read-only"))), Status::Success);
    EXPECT_FALSE(Exists(Path("read-only")));

    WriteFile(Path("target"), "kept");
    ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
    EXPECT_EQ(File::Delete(Unicode(Path("link"))), Status::Success);
    EXPECT_FALSE(Exists(Path("link")));
    EXPECT_EQ(ReadFile(Path("target")), "kept");

    EXPECT_EQ(File::Delete(Unicode(Path("missing"))), Status::NotFound);
    EXPECT_EQ(File::Delete(Unicode("")), Status::InvalidParameter);
    EXPECT_EQ(File::Delete(Unicode(dir_.Path())), Status::IoError);
    EXPECT_TRUE(Exists(dir_.Path()));
}

TEST_F(FileTest, StatAndGetStat) {
    WriteFile(Path("f"), "12345");
    FileBasicStat basic;
    EXPECT_EQ(File::Stat(Unicode(Path("f")).GetWide(false).c_str(), &basic), 0);
    EXPECT_EQ(basic.mode, kFileModeRegular);
    EXPECT_EQ(basic.size, 5u);
    EXPECT_EQ(File::Stat(Unicode(dir_.Path()).GetWide(false).c_str(), &basic), 0);
    EXPECT_EQ(basic.mode, kFileModeDirectory);
    EXPECT_EQ(File::Stat(nullptr, &basic), -1);
    EXPECT_EQ(File::Stat(u"/nonexistent/x", &basic), -1);

    FileStat stat;
    ASSERT_EQ(File::GetStat(Unicode(Path("f")), &stat), Status::Success);
    EXPECT_EQ(stat.mode & 0xF000, kFileModeRegular);
    EXPECT_EQ(stat.size, 5);
    struct stat st {};
    ASSERT_EQ(::stat(Path("f").c_str(), &st), 0);
    EXPECT_EQ(stat.modificationTime, st.st_mtim.tv_sec);
    EXPECT_EQ(File::GetStat(Unicode(""), &stat), Status::InvalidParameter);
    EXPECT_EQ(File::GetStat(Unicode(Path("missing")), &stat), Status::InvalidFile);
}

TEST_F(FileTest, MapReadOnlyGivesAStableView) {
    WriteFile(Path("mapped"), "mapped bytes");
    const void* base = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(File::MapReadOnly(Unicode(Path("mapped")), &base, &size, 100), Status::Success);
    ASSERT_EQ(size, 12u);
    // Another process truncating the file must neither fault the reader nor change the
    // bytes it reads.
    ASSERT_EQ(::truncate(Path("mapped").c_str(), 0), 0);
    EXPECT_EQ(std::string(static_cast<const char*>(base), size), "mapped bytes");
    EXPECT_EQ(File::MapReadOnly(Unicode(Path("mapped")), &base, &size, 100), Status::InvalidParameter);
    EXPECT_EQ(File::UnmapView(base, size), Status::Success);
    EXPECT_EQ(File::UnmapView(nullptr, 1), Status::InvalidParameter);

    WriteFile(Path("empty"), "");
    WriteFile(Path("big"), "0123456789");
    const struct {
        std::string path;
        uint32_t limit;
        int32_t status;
    } cases[] = {
        {Path("empty"), 100, Status::InvalidParameter},
        {Path("big"), 9, Status::TooBig},
        {Path("big"), 10, Status::Success},
        {dir_.Path(), 100, Status::InvalidType},
        {Path("missing"), 100, Status::ExternalFailure},
        {Path("big"), 0, Status::InvalidParameter},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.path);
        MappedView view;
        EXPECT_EQ(File::MapReadOnly(Unicode(item.path), &view, item.limit), item.status);
        view.Unmap();
        EXPECT_EQ(view.base, nullptr);
    }
}

TEST_F(FileTest, FinalPathAndOwner) {
    WriteFile(Path("before"), "x");
    File file;
    ASSERT_EQ(file.Open(Unicode(Path("before")), FileAccess::Read), Status::Success);
    ASSERT_EQ(::rename(Path("before").c_str(), Path("after").c_str()), 0);
    Unicode final;
    ASSERT_EQ(file.GetFinalPath(&final), Status::Success);
    EXPECT_EQ(final.GetUtf8(false), Path("after"));

    Unicode owner;
    ASSERT_EQ(file.GetOwner(&owner), Status::Success);
    const struct passwd* self = ::getpwuid(::geteuid());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(owner.GetUtf8(false), self->pw_name);

    File closed;
    EXPECT_EQ(closed.GetFinalPath(&final), Status::InvalidState);
    EXPECT_EQ(closed.GetOwner(&owner), Status::InvalidState);
}

TEST_F(FileTest, CreateWriteThrough) {
    File file;
    EXPECT_EQ(File::CreateWriteThrough(&file, Unicode(Path("wt")), true, FileAccess::ReadWriteDelete),
              Status::InvalidParameter);
    EXPECT_EQ(File::CreateWriteThrough(&file, Unicode(Path("wt")), false, FileAccess::Write),
              Status::CreateFileFailed);
    ASSERT_EQ(File::CreateWriteThrough(&file, Unicode(Path("wt")), true, FileAccess::Write), Status::Success);
    EXPECT_EQ(file.Write("durable", 7, true), 7);
    file.Close();
    EXPECT_EQ(ReadFile(Path("wt")), "durable");
}

TEST_F(FileTest, PathsThatAreNotValidUtf8KeepTheirBytes) {
    const std::string name = Path(std::string("bad\xff\xfe"));
    WriteFile(name, "raw name");
    Buffer buffer;
    ASSERT_EQ(File::ReadFile(Unicode(name), &buffer, false, 100), Status::Success);
    EXPECT_EQ(buffer.View(), "raw name");
    EXPECT_EQ(File::Delete(Unicode(name)), Status::Success);
    EXPECT_FALSE(Exists(name));
}

// The version of a UTF-16 path is the one the Unicode form gives, whatever came before on
// the thread (a longer path leaves nothing behind), and a path with no file-system form is
// refused.
TEST_F(FileTest, AVersionByWidePathIsTheVersionOfThatPath) {
    const std::string longName = Path(std::string(120, 'l'));
    const std::string plain = Path("p");
    const std::string raw = Path(std::string("bad\xff\xfe"));
    const std::string link = Path("link");
    WriteFile(longName, "long");
    WriteFile(plain, "plain");
    WriteFile(raw, "raw name");
    ASSERT_EQ(::symlink(plain.c_str(), link.c_str()), 0);
    for (const std::string& path : {longName, plain, raw, link, longName, plain}) {
        SCOPED_TRACE(path);
        const std::u16string wide = Strings::FileNameToWide(path);
        FileVersion byWide, byUnicode;
        bool wideRegular = false, unicodeRegular = false;
        ASSERT_EQ(File::GetWideVersion(wide, &byWide, &wideRegular), Status::Success);
        ASSERT_EQ(File::GetVersion(Unicode(wide), &byUnicode, &unicodeRegular), Status::Success);
        EXPECT_EQ(byWide, byUnicode);
        EXPECT_EQ(byWide.mode, byUnicode.mode);
        EXPECT_EQ(wideRegular, path != link);
        EXPECT_EQ(unicodeRegular, wideRegular);
        struct stat facts {};
        ASSERT_EQ(::lstat(path.c_str(), &facts), 0);
        EXPECT_EQ(byWide.inode, facts.st_ino);
    }
    FileVersion version;
    EXPECT_EQ(File::GetWideVersion(Strings::FileNameToWide(Path("missing")), &version), Status::ResolvePathFailed);
    const std::u16string zero = Strings::FileNameToWide(plain) + u'\0' + u"x";
    const std::u16string loneSurrogate = Strings::FileNameToWide(plain) + u'\xD800';
    for (const std::u16string& refused : {std::u16string(), loneSurrogate}) {
        EXPECT_EQ(File::GetWideVersion(refused, &version), Status::InvalidParameter);
        EXPECT_EQ(File::GetVersion(Unicode(refused), &version), Status::InvalidParameter);
    }
    // A zero unit ends no path here: it is refused, not taken for the path before it.
    EXPECT_EQ(File::GetWideVersion(zero, &version), Status::InvalidParameter);
    EXPECT_EQ(File::GetWideVersion(Strings::FileNameToWide(plain), nullptr), Status::InvalidParameter);
}

// A version vouches for the bytes read after it only once its change time lies two seconds
// behind the moment it was read; a wall clock behind the change time never counts as later.
TEST(FileVersionTest, SettlesTwoSecondsAfterItsLastChange) {
    constexpr uint64_t kSecond = 10000000;  // file time units
    constexpr uint64_t kChange = 133000000000000000;
    const struct {
        uint64_t readTime;
        bool settled;
    } cases[] = {
        {kChange + 2 * kSecond, true},
        {kChange + 60 * kSecond, true},
        {kChange + 2 * kSecond - 1, false},
        {kChange, false},
        {kChange - 1, false},
        {0, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.readTime);
        FileVersion version;
        version.changeTime = kChange;
        version.SettleAt(test.readTime);
        EXPECT_EQ(version.settled, test.settled);
    }
    // Settled or not, it is the same version of the file.
    FileVersion fresh;
    FileVersion settled;
    fresh.changeTime = settled.changeTime = kChange;
    settled.settled = true;
    EXPECT_EQ(fresh, settled);
    settled.inode = 7;
    EXPECT_NE(fresh, settled);
}

}  // namespace
}  // namespace gardelin
