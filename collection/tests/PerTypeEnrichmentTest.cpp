// The per-type enrichment steps over the real process cache and real files: repeated
// modifications and image loads of one process dropped (and the table limits), the zone of
// created files from their zone stream, registry values decoded by type, image facts from
// the image file, the process cache kept in step with starts and ends, the API payload's
// acting and target process, and the CLR payload cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "collection/EventsState.h"
#include "collection/KernelEvents.h"
#include "collection/PerTypeEnrichment.h"
#include "collection/ProcessCache.h"
#include "datamodel/ApiEvent.h"
#include "datamodel/FileEvent.h"
#include "datamodel/ImageLoadEvent.h"
#include "datamodel/Map.h"
#include "datamodel/MapMsgpack.h"
#include "datamodel/ProcessCacheEntry.h"
#include "datamodel/ProcessEvent.h"
#include "foundation/Buffer.h"
#include "foundation/Processes.h"
#include "foundation/SharedHandle.h"
#include "foundation/Strings.h"
#include "foundation/Time.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/TempDir.h"
#include "platform/Clock.h"
#include "platform/ProcFs.h"

namespace gardelin {
namespace {

using gardelin::testing::TempDir;
using gardelin::testing::WriteFile;
using PerTypeEnrichment::EntryHandle;

// Pids far above any this machine hands out, so the cache never opens a real process.
constexpr uint32_t kPid = 4191001;
constexpr uint32_t kOtherPid = 4191002;
constexpr uint32_t kParentPid = 4191003;
constexpr uint64_t kT0 = 133'500'000'000'000'000ULL;  // a FILETIME in 2024

// MD5, SHA-1 and SHA-256 of "abc" and of "abcd".
constexpr char kMd5Abc[] = "900150983cd24fb0d6963f7d28e17f72";
constexpr char kSha1Abc[] = "a9993e364706816aba3e25717850c26c9cd0d89d";
constexpr char kSha256Abc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kMd5Abcd[] = "e2fc714c4727ee9395f324cd2e7f331f";
constexpr char kMd5Xyz[] = "d16fb36f0911f878998c136191af705e";

// The wall clock a minute ahead of the real one: files the test writes count as settled,
// so their facts may be kept.
int64_t MinuteAheadWallClock() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<int64_t>(now.tv_sec) + 60) * 1000000000 + now.tv_nsec;
}

std::u16string Wide(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

EntryHandle MakeEntry(uint32_t pid, const std::string& tag, bool trusted = false) {
    EntryHandle entry = MakeShared<ProcessCacheEntry>();
    EXPECT_FALSE(entry.IsEmpty());
    entry->SetPid(pid);
    entry->SetProcessEntityId("entity-" + tag);
    entry->SetProcessPath(u"/opt/" + Wide(tag));
    entry->SetProcessName(Wide(tag));
    entry->SetUserName(u"user-" + Wide(tag));
    entry->SetIsTrusted(trusted);
    return entry;
}

Status FileStep(const EntryHandle& entry, uint32_t opcode, const std::u16string& path) {
    FileEvent event;
    event.SetOpcode(opcode);
    if (!path.empty()) event.SetFilePath(path);
    EntryHandle handle = entry;
    return PerTypeEnrichment::EnrichFileEvent(&event, &handle);
}

Status RegistryStep(const EntryHandle& entry, uint32_t opcode, const std::u16string& key) {
    RegistryEvent event;
    event.SetOpcode(opcode);
    event.SetKeyPath(key);
    EntryHandle handle = entry;
    return PerTypeEnrichment::EnrichRegistryEvent(&event, &handle);
}

Status ImageStep(const EntryHandle& entry, const std::string& path, ImageLoadEvent* event) {
    event->SetImagePath(Unicode(path));
    EntryHandle handle = entry;
    return PerTypeEnrichment::EnrichImageLoadEvent(event, &handle);
}

// An API record as a source would make one; the source assigns the payload, and the
// enrichment's results are read back through the record's own fields.
class TestApiEvent final : public ApiEvent {
public:
    Status SerializeMsgpack(uint8_t**, uint32_t*) override { return Status::NotImplemented; }
    void SetPayload(Buffer bytes) {
        auto raw = MakeShared<RawApiEvent>();
        raw->payload = std::move(bytes);
        propEventPtr_ = raw;
        ownMarks_.Set(kMarkEventPtr);
    }
    const ApiFilteredFieldsHandle& Fields() const { return propFilteredFields_; }
    bool HasTarget() const { return IsOwnAssigned(kMarkTargetProcessEntityId); }
    const std::string& TargetEntityId() const { return propTargetProcessEntityId_; }
    const Unicode& TargetName() const { return propTargetProcessName_; }
    const Unicode& TargetPath() const { return propTargetProcessPath_; }
};

// A CLR record as a source would make one: rendered by the common renderer, so its
// document carries its id.
class TestClrEvent final : public ClrEvent {
public:
    Status SerializeMsgpack(uint8_t**, uint32_t*) override { return Status::NotImplemented; }
    Map& GetDocument() override { return RenderedDocument(); }
    Status Render() override { return RenderCommon(); }
    std::string Id() {
        std::string id;
        EXPECT_EQ(Map::GetStringByPath(GetDocument(), "event.id", &id), Status::Success);
        return id;
    }
    void SetPayloadText(const std::string& text) {
        EXPECT_EQ(propPayload_.SetString("text", text), Status::Success);
        ownMarks_.Set(kMarkPayload);
    }
};

class PerTypeEnrichmentTest : public ::testing::Test {
protected:
    // Collection is on: process starts enter the cache only then.
    void SetUp() override {
        Reset();
        Events::State().running.store(true);
    }
    void TearDown() override {
        Events::State().running.store(false);
        Reset();
    }

    static void Reset() {
        Cache::Clear();
        PerTypeEnrichment::ClearImageFacts();
        EventsState& state = Events::State();
        {
            MutexGuard guard(state.delayedLock);
            state.delayed.clear();
        }
        state.queue.Reset();
    }

    TempDir dir_{"pertype"};
};

// ---- Repeated modifications and loads of one process ---------------------------------------

TEST_F(PerTypeEnrichmentTest, AModificationIsReportedOncePerPathAndProcess) {
    EntryHandle a = MakeEntry(kPid, "a");
    EntryHandle b = MakeEntry(kOtherPid, "b");
    const std::u16string path = u"/srv/data/report.doc";

    EXPECT_EQ(FileStep(a, 1, path), Status::Success);
    EXPECT_EQ(FileStep(a, 1, path), Status::AlreadyExists);
    EXPECT_EQ(FileStep(b, 1, path), Status::Success);  // another process
    EXPECT_EQ(FileStep(a, 2, path), Status::Success);  // not a modification
    a->WithFileTableShared([&](const ProcessCacheEntry::PathCountTable& table) {
        ASSERT_EQ(table.count(path), 1u);
        EXPECT_EQ(table.at(path), 2u);  // the repeat is counted
    });
    EXPECT_EQ(FileStep(a, 1, u""), Status::CorruptEvent);
    EXPECT_EQ(FileStep(MakeEntry(kPid, "t", true), 1, path), Status::ProcessTrusted);
    // Without an entry nothing can be remembered: every modification passes.
    EXPECT_EQ(FileStep(EntryHandle(), 1, path), Status::Success);
    EXPECT_EQ(FileStep(EntryHandle(), 1, path), Status::Success);

    EXPECT_EQ(RegistryStep(a, 1, u"HKLM\\Software\\Run"), Status::Success);
    EXPECT_EQ(RegistryStep(a, 1, u"HKLM\\Software\\Run"), Status::AlreadyExists);
    EXPECT_EQ(RegistryStep(b, 1, u"HKLM\\Software\\Run"), Status::Success);
    EXPECT_EQ(RegistryStep(a, 2, u"HKLM\\Software\\Run"), Status::Success);
    EXPECT_EQ(RegistryStep(MakeEntry(kPid, "t", true), 2, u"HKLM\\X"), Status::ProcessTrusted);
}

// A full table stops the de-duplication for its process: nothing more is remembered, and
// its modifications are reported rather than dropped unseen.
TEST_F(PerTypeEnrichmentTest, FullTablesStopDeduplicatingAt1001FilesAnd1000Keys) {
    struct Case {
        const char* name;
        Status (*step)(const EntryHandle&, uint32_t, const std::u16string&);
        size_t accepted;
    };
    const Case cases[] = {
        {"files", &FileStep, 1001},
        {"registry keys", &RegistryStep, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EntryHandle entry = MakeEntry(kPid, "limit");
        for (size_t i = 0; i < c.accepted; ++i) {
            ASSERT_EQ(c.step(entry, 1, u"/p/" + Wide(std::to_string(i))), Status::Success) << i;
        }
        EXPECT_EQ(c.step(entry, 1, u"/p/new"), Status::Success);
        EXPECT_EQ(c.step(entry, 1, u"/p/new"), Status::Success);
        EXPECT_EQ(c.step(entry, 1, u"/p/0"), Status::Success);
    }
}

TEST_F(PerTypeEnrichmentTest, TheSecondLoadOfAnImageIntoAProcessIsDropped) {
    const std::string dll = dir_ / "lib.so";
    WriteFile(dll, "abc");
    EntryHandle a = MakeEntry(kPid, "a");
    ImageLoadEvent first, second, other, trusted;
    EXPECT_EQ(ImageStep(a, dll, &first), Status::Success);
    EXPECT_EQ(first.ProcessName(), u"a");
    EXPECT_EQ(ImageStep(a, dll, &second), Status::AlreadyExists);
    EXPECT_EQ(ImageStep(MakeEntry(kOtherPid, "b"), dll, &other), Status::Success);
    EXPECT_EQ(ImageStep(MakeEntry(kPid, "t", true), dll, &trusted), Status::ProcessTrusted);
}

// ---- Image facts ------------------------------------------------------------------------------

TEST_F(PerTypeEnrichmentTest, ImageFactsComeFromTheFileAndFollowItsChanges) {
    const std::string dll = dir_ / "facts.so";
    WriteFile(dll, "abc");
    ImageLoadEvent event;
    ASSERT_EQ(ImageStep(EntryHandle(), dll, &event), Status::Success);
    EXPECT_EQ(event.Md5(), kMd5Abc);
    EXPECT_EQ(event.Sha1(), kSha1Abc);
    EXPECT_EQ(event.Sha256(), kSha256Abc);
    // Nothing is claimed that the facts do not hold: no signer, no version texts.
    EXPECT_FALSE(event.HasAuthenticodeSigner());
    EXPECT_FALSE(event.HasFileVersion());

    // A file that changed is hashed again, not served from the cache.
    WriteFile(dll, "abcd");
    ImageLoadEvent changed;
    ASSERT_EQ(ImageStep(EntryHandle(), dll, &changed), Status::Success);
    EXPECT_EQ(changed.Md5(), kMd5Abcd);

    // An image that is gone gives no facts and does not fail the event.
    ImageLoadEvent missing;
    ASSERT_EQ(ImageStep(EntryHandle(), dir_ / "gone.so", &missing), Status::Success);
    EXPECT_FALSE(missing.HasMd5());
}

// Facts kept by path, size and whole-second modification time alone would be stale for a
// library swapped in place with as many bytes within the same second (or with its time set
// back): it would be reported, and judged, with the old file's hashes.
TEST_F(PerTypeEnrichmentTest, AnImageRewrittenUnderTheSameSizeAndModificationTimeIsHashedAgain) {
    Platform::SetWallClock(MinuteAheadWallClock);
    const std::string dll = dir_ / "swapped.so";
    WriteFile(dll, "abc");
    struct stat before {};
    ASSERT_EQ(::stat(dll.c_str(), &before), 0);
    ImageLoadEvent first;
    ASSERT_EQ(ImageStep(EntryHandle(), dll, &first), Status::Success);
    EXPECT_EQ(first.Md5(), kMd5Abc);

    WriteFile(dll, "xyz");
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, dll.c_str(), times, 0), 0);
    ImageLoadEvent swapped;
    ASSERT_EQ(ImageStep(EntryHandle(), dll, &swapped), Status::Success);
    Platform::SetWallClock(nullptr);
    EXPECT_EQ(swapped.Md5(), kMd5Xyz);
}

// ---- Zones of created files ------------------------------------------------------------------

TEST_F(PerTypeEnrichmentTest, ZoneTextsAreReadUpToTheFirstNonZeroNumber) {
    struct Case {
        const char* name;
        std::string text;
        int32_t zone;
    };
    const Case cases[] = {
        {"download", "[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=http://x\r\n", 3},
        {"zero then not a number", "[ZoneTransfer]\r\nZoneId=0\r\nHostUrl=about:internet\r\n", 0},
        {"zero then a number", "a=0\nb=4\n", 4},
        {"no equals sign", "[ZoneTransfer]\r\n", -1},
        {"empty", "", -1},
        {"sign and blanks as strtol reads them", "ZoneId= -2", -2},
        {"beyond 32 bits", "ZoneId=99999999999", INT32_MAX},
        {"equals sign past the 63rd byte", std::string(63, 'x') + "=3", -1},
        {"number cut at the 63rd byte", std::string(61, 'x') + "=34", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ / "file.bin:Zone.Identifier";
        WriteFile(path, c.text);
        int32_t zone = 77;
        ASSERT_EQ(PerTypeEnrichment::ReadZoneId(Wide(path).c_str(), &zone), Status::Success);
        EXPECT_EQ(zone, c.zone);
    }

    int32_t zone = 77;
    // A file without a companion zone file has no zone, and that is no error.
    EXPECT_EQ(PerTypeEnrichment::ReadZoneId(u"/no/such/file.txt", &zone), Status::Success);
    EXPECT_EQ(zone, -1);
    // A companion that is a link is not followed.
    const std::string target = dir_ / "target";
    WriteFile(target, "ZoneId=3");
    ASSERT_EQ(::symlink(target.c_str(), (dir_ / "linked.exe:Zone.Identifier").c_str()), 0);
    EXPECT_EQ(PerTypeEnrichment::ReadZoneId(Wide(dir_ / "linked.exe").c_str(), &zone), Status::InvalidFile);
    EXPECT_EQ(zone, -1);
    zone = 77;
    EXPECT_EQ(PerTypeEnrichment::ReadZoneId(Wide(dir_ / "gone:Zone.Identifier").c_str(), &zone), Status::InvalidFile);
    EXPECT_EQ(zone, -1);
    // A FIFO under that name must not hold the events queue thread.
    const std::string fifo = dir_ / "pipe:Zone.Identifier";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(PerTypeEnrichment::ReadZoneId(Wide(fifo).c_str(), &zone), Status::InvalidFile);
    EXPECT_EQ(PerTypeEnrichment::ReadZoneId(nullptr, &zone), Status::InvalidParameter);
    EXPECT_EQ(PerTypeEnrichment::ReadZoneId(u"x", nullptr), Status::InvalidParameter);
}

TEST_F(PerTypeEnrichmentTest, CreatedFilesCarryTheirZone) {
    const std::string stream = dir_ / "setup.exe:Zone.Identifier";
    WriteFile(stream, "[ZoneTransfer]\r\nZoneId=3\r\n");
    const std::string plain = dir_ / "notes.txt";
    WriteFile(plain, "ZoneId=3");
    // A downloaded file with its zone in the companion file beside it.
    const std::string downloaded = dir_ / "tool.sh";
    WriteFile(downloaded, "echo");
    WriteFile(downloaded + ":Zone.Identifier", "[ZoneTransfer]\r\nZoneId=3\r\n");
    struct Case {
        const char* name;
        std::string path;
        bool create;
        bool hasZone;
        int32_t zone;
    };
    const Case cases[] = {
        {"created zone stream", stream, true, true, 3},
        {"created ordinary file", plain, true, true, -1},
        {"created file with a companion zone file", downloaded, true, true, 3},
        {"zone stream that cannot be read", dir_ / "gone:Zone.Identifier", true, false, 0},
        {"zone stream written, not created", stream, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileEvent event;
        event.SetOpcode(0);
        event.SetFilePath(Wide(c.path));
        event.SetIsCreate(c.create);
        EntryHandle entry = MakeEntry(kPid, "creator");
        ASSERT_EQ(PerTypeEnrichment::EnrichFileEvent(&event, &entry), Status::Success);
        EXPECT_EQ(event.HasZoneId(), c.hasZone);
        if (c.hasZone) {
            EXPECT_EQ(event.ZoneId(), c.zone);
        }
        EXPECT_EQ(event.ProcessName(), u"creator");
    }
}

// ---- Registry values ------------------------------------------------------------------------

TEST_F(PerTypeEnrichmentTest, RegistryValuesAreDecodedByTheirType) {
    enum class Decoded { None, String, Dword, Qword, List };
    struct Case {
        const char* name;
        uint64_t type;
        std::string bytes;
        uint64_t count;
        const char* typeName;  // null: none assigned
        Decoded decoded;
        std::u16string text = {};
        uint64_t number = 0;
        std::vector<std::u16string> list = {};
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"sz", 1, "a\0b\0\0\0"s, 6, "sz", Decoded::String, u"ab"},
        {"sz with an embedded zero", 1, "a\0\0\0b\0\0\0"s, 8, "sz", Decoded::String, u"a\0b"s},
        {"sz without terminator loses its last unit", 1, "a\0b\0"s, 4, "sz", Decoded::String, u"a"},
        {"sz of 2 bytes", 1, "\0\0"s, 2, "sz", Decoded::String, u""},
        {"sz of 1 byte", 1, "a"s, 1, "sz", Decoded::None},
        {"expandSz", 2, "%\0T\0%\0\0\0"s, 8, "expandSz", Decoded::String, u"%T%"},
        {"dword", 4, "\x01\x02\x00\x00"s, 4, "dword", Decoded::Dword, {}, 0x201},
        {"dword of 3 bytes", 4, "\x01\x02\x03"s, 3, "dword", Decoded::None},
        {"dword big endian", 5, "\x00\x00\x01\x00"s, 4, "dwordBigEndian", Decoded::Dword, {}, 256},
        {"qword", 11, "\x01\x00\x00\x00\x02\x00\x00\x00"s, 8, "qword", Decoded::Qword, {}, 0x200000001ULL},
        {"qword of 4 bytes", 11, "\x01\x00\x00\x00"s, 4, nullptr, Decoded::None},
        {"multiSz", 7, "a\0\0\0\0\0b\0\0\0\0\0"s, 12, "multiSz", Decoded::List, {}, 0, {u"a", u"", u"b"}},
        {"none", 0, ""s, 0, "none", Decoded::None},
        {"binary", 3, "\x01"s, 1, "binary", Decoded::None},
        {"link", 6, "a\0"s, 2, "link", Decoded::None},
        {"requirementsList", 10, ""s, 0, "requirementsList", Decoded::None},
        {"type 12", 12, "\x01\x00\x00\x00"s, 4, "unknown", Decoded::None},
        {"upper bits set", 0x100000004ULL, "\x01\x00\x00\x00"s, 4, "unknown", Decoded::None},
        // A count beyond the bytes the event carries decodes nothing.
        {"count past the data", 4, "\x01\x02"s, 4, "dword", Decoded::None},
        {"sz count past the data", 1, "a\0"s, 4000, "sz", Decoded::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegistryEvent event;
        event.SetKeyType(c.type);
        event.SetBytesWritten(Buffer(c.bytes.data(), c.bytes.size()));
        event.SetBytesWrittenCount(c.count);
        EntryHandle none;
        ASSERT_EQ(PerTypeEnrichment::EnrichRegistryEvent(&event, &none), Status::Success);
        EXPECT_EQ(event.IsOwnAssigned(RegistryEvent::kMarkValueTypeName), c.typeName != nullptr);
        EXPECT_EQ(event.HasBytesWrittenString(), c.decoded == Decoded::String);
        EXPECT_EQ(event.HasBytesWritten32(), c.decoded == Decoded::Dword);
        EXPECT_EQ(event.HasBytesWritten64(), c.decoded == Decoded::Qword);
        EXPECT_EQ(event.HasBytesWrittenStringList(), c.decoded == Decoded::List);
        if (c.decoded == Decoded::String) {
            EXPECT_EQ(event.BytesWrittenString(), c.text);
        }
        if (c.decoded == Decoded::Dword) {
            EXPECT_EQ(event.BytesWritten32(), c.number);
        }
        if (c.decoded == Decoded::Qword) {
            EXPECT_EQ(event.BytesWritten64(), c.number);
        }
        if (c.decoded == Decoded::List) {
            EXPECT_EQ(event.BytesWrittenStringList(), c.list);
        }
    }
}

// ---- Process starts and ends ------------------------------------------------------------------

// The driver asks about an exec before it runs, so its record's command line is the image
// path; the start gets the real arguments once the process is known to be that exec.
TEST_F(PerTypeEnrichmentTest, AStartGetsItsRealArgumentsWhenTheProcessIsStillThatExec) {
    const uint32_t self = static_cast<uint32_t>(::getpid());
    Platform::ProcStat stat;
    ASSERT_TRUE(Platform::ReadStat(self, &stat));
    std::string image;
    ASSERT_TRUE(Platform::ReadExePath(self, &image));
    const std::u16string path = Wide(image);
    const uint64_t started = Platform::StartTicksToFileTime(stat.startTicks);
    std::u16string expected;
    ASSERT_EQ(ProcessUtils::GetCommandLine(self, &expected), Status::Success);
    ASSERT_NE(expected, path);  // the test binary runs with arguments of its own

    struct Case {
        const char* name;
        bool sameStart;
        // The listener has handled the termination record of the start.
        bool endLearnt;
        bool completed;
    };
    const Case cases[] = {
        {"running", true, false, true},
        // Another start time: another process that reused the pid; its text stays.
        {"another start", false, false, false},
        // The end is known: /proc is not asked (this process still runs, so a look would
        // still have found the arguments).
        {"end learnt", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessEvent start;
        start.SetPid(self);
        start.SetOpcode(1);
        start.SetProcessPath(path);
        start.SetCommandLine(path);
        start.SetCreationTime(started + (c.sameStart ? 0 : 1));
        start.SetTimestamp(start.CreationTime());

        // The start as the synchronous registration cached it.
        ProcessEvent registered;
        ASSERT_EQ(ProcessEvent::FillUnassignedFrom(&registered, &start), Status::Success);
        EntryHandle entry;
        ASSERT_EQ(Utils::PrepareProcessStart(&registered, &entry), Status::Success);
        ASSERT_EQ(Cache::AddProcess(self, entry), Status::Success);
        if (c.endLearnt) {
            KernelEventItem end;
            end.kind = KernelEventKind::Process;
            driver::ProcessRecord record;
            record.type = driver::KernelMessageType::AsyncMsgProcess;
            record.processId = self;
            record.createTime = start.CreationTime();
            record.exitTime = start.CreationTime() + 1;
            record.imagePath = path;
            end.record = record;
            Kernel::HandleItem(end);
        }
        EntryHandle found;
        ASSERT_EQ(Cache::Lookup(self, &found, true), Status::Success);
        ASSERT_EQ(PerTypeEnrichment::EnrichProcessEvent(&start, &found), Status::Success);
        EXPECT_EQ(start.CommandLine(), c.completed ? expected : path);
        Reset();
    }
}

// Every process end became a document: the end of a child forked without an exec (or of a
// start on an unmarked filesystem) arrived with nothing but its pid. It is left as it is and
// marked as no document. The driver reports the end of a process it never saw start, but
// the agent's snapshot found, with no image and parent 0: the start's facts stand in.
TEST_F(PerTypeEnrichmentTest, OnlyTheEndOfAKnownProcessIsADocumentAndItCarriesTheStartsFacts) {
    ProcessEvent unknown;
    unknown.SetPid(kPid);
    unknown.SetOpcode(2);
    unknown.SetTimestamp(kT0);
    EntryHandle none;
    ASSERT_EQ(PerTypeEnrichment::EnrichProcessEvent(&unknown, &none), Status::Success);
    EXPECT_TRUE(PerTypeEnrichment::IsEndOfUnknownProcess(unknown));
    EXPECT_FALSE(unknown.IsBaseAssigned(Event::kMarkProcessPath));
    SharedHandle<ProcessCacheEntry> found;
    EXPECT_NE(Cache::Lookup(kPid, &found, true), Status::Success);  // nothing was registered

    EntryHandle entry = MakeEntry(kPid, "known");
    entry->SetPpid(kParentPid);
    ASSERT_EQ(Cache::AddProcess(kPid, entry), Status::Success);
    ProcessEvent known;
    known.SetPid(kPid);
    known.SetPpid(0);
    known.SetOpcode(2);
    known.SetTimestamp(kT0);
    ASSERT_EQ(PerTypeEnrichment::EnrichProcessEvent(&known, &entry), Status::Success);
    EXPECT_FALSE(PerTypeEnrichment::IsEndOfUnknownProcess(known));
    EXPECT_EQ(known.ProcessPath(), u"/opt/known");
    EXPECT_EQ(known.ProcessName(), u"known");
    EXPECT_EQ(known.Ppid(), kParentPid);
}

TEST_F(PerTypeEnrichmentTest, AStartRegistersTheProcessAndItsEndCarriesTheStartsFacts) {
    // The parent, running since before the child.
    EntryHandle parent = MakeEntry(kParentPid, "parent");
    parent->SetCreationTime(kT0 - 100);
    parent->SetCommandLine(u"/opt/parent --serve");
    parent->SetArgs({u"/opt/parent", u"--serve"});
    parent->SetArgsCount(2);
    parent->SetProcessAncestry({"entity-grandparent"});
    ASSERT_EQ(Cache::AddProcess(kParentPid, parent), Status::Success);

    // An image load that arrived before its process waits in the delayed queue.
    auto early = MakeShared<ImageLoadEvent>();
    early->SetPid(kPid);
    early->SetTimestamp(WinTime::GetSystemTimeAsFileTime());
    ASSERT_TRUE(Cache::Delay(early));

    ProcessEvent start;
    start.SetPid(kPid);
    start.SetPpid(kParentPid);
    start.SetOpcode(1);
    start.SetTimestamp(kT0);
    start.SetProcessPath(u"/usr/bin/child");
    start.SetProcessName(u"child");
    start.SetCommandLine(u"/usr/bin/child -v");
    start.SetMd5("start-md5");
    start.SetSha256("start-sha256");
    start.SetUserName(u"alice");
    EntryHandle none;
    ASSERT_EQ(PerTypeEnrichment::EnrichProcessEvent(&start, &none), Status::Success);
    EXPECT_EQ(start.ParentProcessPath(), u"/opt/parent");
    EXPECT_EQ(start.ParentCommandLine(), u"/opt/parent --serve");
    EXPECT_EQ(start.ParentArgsCount(), 2u);
    EXPECT_EQ(start.ProcessAncestry(), (EventStringList{"entity-parent", "entity-grandparent"}));
    EXPECT_EQ(Cache::DelayedCount(), 0u);
    EXPECT_EQ(Events::State().queue.Size(), 1u);

    EntryHandle cached;
    ASSERT_EQ(Cache::Lookup(kPid, &cached, false), Status::Success);
    const std::string entityId = cached->ProcessEntityIdValue();
    EXPECT_FALSE(entityId.empty());

    // The end record knows little; the dispatch hands over the entry it found.
    ProcessEvent end;
    end.SetPid(kPid);
    end.SetOpcode(2);
    end.SetTimestamp(kT0 + 500);
    end.SetExit(3);
    end.SetParentProcessName(u"reported-by-end");
    ASSERT_EQ(PerTypeEnrichment::EnrichProcessEvent(&end, &cached), Status::Success);
    EXPECT_EQ(end.CommandLine(), u"/usr/bin/child -v");
    EXPECT_EQ(end.Md5(), "start-md5");
    EXPECT_EQ(end.Sha256(), "start-sha256");
    EXPECT_EQ(end.UserName(), u"alice");
    EXPECT_EQ(end.ProcessEntityIdValue(), entityId);
    EXPECT_EQ(end.UniqueParentPid(), "entity-parent");
    EXPECT_EQ(end.ParentProcessPath(), u"/opt/parent");
    EXPECT_EQ(end.ParentProcessName(), u"reported-by-end");  // the end's own stands
    EXPECT_EQ(end.Args(), (WideStringList{u"/usr/bin/child", u"-v"}));

    // The entry took the exit code and moved to the retired cache.
    EXPECT_EQ(cached->Exit(), 3u);
    EntryHandle active, retired;
    EXPECT_NE(Cache::Lookup(kPid, &active, false), Status::Success);
    ASSERT_EQ(Cache::Lookup(kPid, &retired, true), Status::Success);
    EXPECT_EQ(retired.Get(), cached.Get());
}

// A parent that runs another program in place keeps its pid and start time: a child's start
// and end documents named the parent by whatever its pid ran when each was enriched, a program
// it ran only after the child had started (a subshell that exec'd sleep). The parent as it was
// when the child's start was registered, while the driver held it, is the child's in both; a
// parent the cache never knew (forked without an exec) is named by the image it runs.
TEST_F(PerTypeEnrichmentTest, AChildKeepsItsParentAsItWasWhenItStarted) {
    EntryHandle shell = MakeEntry(kParentPid, "bash");
    shell->SetCreationTime(kT0 - 100);
    ASSERT_EQ(Cache::AddProcess(kParentPid, shell), Status::Success);

    const auto childRecord = [](uint32_t pid, uint32_t ppid, uint64_t created) {
        SharedHandle<ProcessCacheEntry> record = ProcessCacheEntry::Make();
        record->SetPid(pid);
        record->SetPpid(ppid);
        record->SetOpcode(1);
        record->SetTimestamp(created);
        record->SetCreationTime(created);
        record->SetProcessPath(u"/usr/bin/child");
        record->SetProcessName(u"child");
        return record;
    };
    ASSERT_EQ(Kernel::RegisterProcessStart(childRecord(kPid, kParentPid, kT0)), Status::Success);

    // The parent runs sleep in its place.
    EntryHandle sleeper = MakeEntry(kParentPid, "bash");
    sleeper->SetCreationTime(kT0 - 100);
    sleeper->SetProcessPath(u"/usr/bin/sleep");
    sleeper->SetProcessName(u"sleep");
    ASSERT_EQ(Cache::AddProcess(kParentPid, sleeper), Status::Success);

    for (const uint32_t opcode : {1u, 2u}) {
        SCOPED_TRACE(opcode);
        ProcessEvent event;
        event.SetPid(kPid);
        event.SetPpid(kParentPid);
        event.SetOpcode(opcode);
        event.SetTimestamp(opcode == 1 ? kT0 : kT0 + 500);
        event.SetCreationTime(kT0);
        EntryHandle entry;
        ASSERT_EQ(Cache::Lookup(kPid, &entry, true), Status::Success);
        ASSERT_EQ(PerTypeEnrichment::EnrichProcessEvent(&event, &entry), Status::Success);
        EXPECT_EQ(event.ParentProcessPath(), u"/opt/bash");
        EXPECT_EQ(event.ParentProcessName(), u"bash");
    }

    // A parent the cache does not hold: this test program, as /proc shows it.
    std::string self;
    ASSERT_TRUE(Platform::ReadExePath(static_cast<uint32_t>(::getpid()), &self));
    ASSERT_EQ(Kernel::RegisterProcessStart(
                  childRecord(kOtherPid, static_cast<uint32_t>(::getpid()), WinTime::GetSystemTimeAsFileTime())),
              Status::Success);
    EntryHandle forked;
    ASSERT_EQ(Cache::Lookup(kOtherPid, &forked, true), Status::Success);
    EXPECT_EQ(forked->ParentProcessPath(), Strings::FileNameToWide(self));
}

// ---- API and CLR payloads ---------------------------------------------------------------------

// A MessagePack map of short keys to small unsigned integers.
Buffer PackMap(const std::vector<std::pair<std::string, uint32_t>>& entries) {
    std::string out(1, static_cast<char>(0x80 | entries.size()));
    for (const auto& [key, value] : entries) {
        out += static_cast<char>(0xA0 | key.size());
        out += key;
        out += static_cast<char>(0xCE);
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
    }
    return Buffer(out.data(), out.size());
}

TEST_F(PerTypeEnrichmentTest, ApiPayloadsMustNameTheirOwnProcessAndNameTheirTarget) {
    EntryHandle target = MakeEntry(kOtherPid, "target");
    ASSERT_EQ(Cache::AddProcess(kOtherPid, target), Status::Success);
    struct Case {
        const char* name;
        uint32_t actingId;
        Status expected;
    };
    const Case cases[] = {
        {"own process", kPid, Status::Success},
        {"another process", kPid + 7, Status::UnexpectedFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestApiEvent event;
        event.SetPid(kPid);
        event.SetPayload(PackMap({{"acting_process_id", c.actingId},
                                  {"target_process_id", kOtherPid},
                                  {"pid", kPid},
                                  {"call_count", 2}}));
        EntryHandle acting = MakeEntry(kPid, "acting");
        ASSERT_EQ(PerTypeEnrichment::EnrichApiEvent(&event, &acting), c.expected);
        if (c.expected != Status::Success) continue;
        EXPECT_EQ(event.ProcessName(), u"acting");
        // "pid" is left out of the kept fields.
        ASSERT_FALSE(event.Fields().IsEmpty());
        EXPECT_EQ(event.Fields()->keptCount, 3u);
        ASSERT_TRUE(event.HasTarget());
        EXPECT_EQ(event.TargetEntityId(), "entity-target");
        EXPECT_EQ(event.TargetName().Wide(), u"target");
        EXPECT_EQ(event.TargetPath().Wide(), u"/opt/target");
    }

    // A target the cache does not know leaves the target unnamed; a payload that is not a
    // map is refused.
    TestApiEvent unknownTarget;
    unknownTarget.SetPid(kPid);
    unknownTarget.SetPayload(PackMap({{"target_process_id", kOtherPid + 50}}));
    EntryHandle none;
    EXPECT_EQ(PerTypeEnrichment::EnrichApiEvent(&unknownTarget, &none), Status::Success);
    EXPECT_FALSE(unknownTarget.HasTarget());
    TestApiEvent broken;
    broken.SetPayload(Buffer("\x91\x01", 2));
    EXPECT_NE(PerTypeEnrichment::EnrichApiEvent(&broken, &none), Status::Success);
}

TEST_F(PerTypeEnrichmentTest, ClrPayloadsAreRememberedUnderTheEventIdForTheLastFive) {
    auto& cache = PerTypeEnrichment::ClrPayloadCache();
    cache.Clear();
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) {
        TestClrEvent event;
        event.SetPayloadText("payload-" + std::to_string(i));
        EntryHandle none;
        ASSERT_EQ(PerTypeEnrichment::EnrichClrEvent(&event, &none), Status::Success);
        ids.push_back(event.Id());
    }
    EXPECT_EQ(cache.Size(), 5u);
    SharedHandle<Buffer> bytes;
    EXPECT_EQ(cache.Get(ids[0], &bytes), Status::NotFound);
    ASSERT_EQ(cache.Get(ids[5], &bytes), Status::Success);
    Map payload;
    ASSERT_EQ(Deserializer::MsgpackToMap(bytes->View(), &payload), Status::Success);
    std::string text;
    ASSERT_EQ(payload.GetString("text", &text), Status::Success);
    EXPECT_EQ(text, "payload-5");

    TestClrEvent trusted;
    trusted.SetPayloadText("secret");
    EntryHandle entry = MakeEntry(kPid, "t", true);
    EXPECT_EQ(PerTypeEnrichment::EnrichClrEvent(&trusted, &entry), Status::ProcessTrusted);
    EXPECT_EQ(cache.Get(trusted.Id(), &bytes), Status::NotFound);
    cache.Clear();
}

TEST_F(PerTypeEnrichmentTest, AStepGivenAnotherRecordClassOrNoEventRefusesIt) {
    FileEvent file;
    RegistryEvent registry;
    EntryHandle none;
    EXPECT_EQ(PerTypeEnrichment::EnrichRegistryEvent(&file, &none), Status::UnexpectedFailure);
    EXPECT_EQ(PerTypeEnrichment::EnrichFileEvent(&registry, &none), Status::UnexpectedFailure);
    EXPECT_EQ(PerTypeEnrichment::EnrichProcessEvent(&file, &none), Status::UnexpectedFailure);
    EXPECT_EQ(PerTypeEnrichment::EnrichImageLoadEvent(nullptr, &none), Status::UnexpectedFailure);
    EXPECT_EQ(PerTypeEnrichment::EnrichDnsEvent(&file, nullptr), Status::UnexpectedFailure);
}

}  // namespace
}  // namespace gardelin
