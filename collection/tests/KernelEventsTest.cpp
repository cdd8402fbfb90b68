// Kernel events: the builders over records made with the wire layouts, the reading of
// changed files, the bound of the kernel-event queue, the listener feeding the events queue
// (image loads held back until their process is known), the class switches, the order of
// the running-process snapshot, and a process started through the real driver program
// becoming a process event.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collection/CompletionPort.h"
#include "collection/EventUpdater.h"
#include "collection/EventsState.h"
#include "collection/KernelEventQueue.h"
#include "collection/KernelEvents.h"
#include "collection/ProcessCache.h"
#include "collection/SyncKernelMessageManager.h"
#include "collection/tests/ProcessCron.h"
#include "config/ExceptionLists.h"
#include "datamodel/FileEvent.h"
#include "datamodel/ImageLoadEvent.h"
#include "datamodel/NetworkEvent.h"
#include "datamodel/ProcessEvent.h"
#include "datamodel/SecurityEvent.h"
#include "driver/testing/DriverProgram.h"
#include "driver/testing/TestAgent.h"
#include "driver/wire/HandshakeSecret.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/Strings.h"
#include "foundation/Time.h"
#include "foundation/Users.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "platform/ProcFs.h"

namespace gardelin {
namespace {

using driver::KernelMessageType;
using gardelin::testing::Eventually;

// Pids no process can hold: the cache cannot open them, and they are never the test's own.
constexpr uint32_t kPid = 0x40000010;
constexpr uint64_t kTime = 133'000'000'000'000'000ULL;
constexpr uint64_t kUnknownSize = ModifiedFileData::kUnknownSize;

uint32_t OwnPid() {
    return static_cast<uint32_t>(::getpid());
}

// ---- Records -----------------------------------------------------------------------------------

driver::ProcessRecord Creation(uint32_t pid, const std::u16string& image, uint64_t createTime = kTime) {
    driver::ProcessRecord record;
    record.type = KernelMessageType::SyncMsgProcessCreation;
    record.time = createTime;
    record.processId = pid;
    record.parentId = 1;
    record.creatorId = 1;
    record.creation = 1;
    record.createTime = createTime;
    record.imagePath = image;
    record.commandLine = image + u" --flag";
    return record;
}

driver::ProcessRecord Exit(uint32_t pid, uint32_t code) {
    driver::ProcessRecord record;
    record.type = KernelMessageType::AsyncMsgProcess;
    record.time = kTime + 5;
    record.processId = pid;
    record.parentId = 1;
    record.createTime = kTime;
    record.exitTime = kTime + 5;
    record.exitStatus = code;
    record.imagePath = u"/usr/bin/true";
    return record;
}

driver::FileModifiedRecord FileChange(uint32_t action, const std::string& path) {
    driver::FileModifiedRecord record;
    record.time = kTime;
    record.processId = kPid;
    record.action = action;
    record.name = Unicode(path).Wide(true);
    record.sequence = 77;
    return record;
}

driver::RegistryRecord RegistrySet(const std::u16string& name, size_t dataBytes) {
    driver::RegistryRecord record;
    record.time = kTime;
    record.processId = kPid;
    record.operation = 1;
    record.name = name;
    record.valueType = 3;
    record.data.assign(dataBytes, 0xAB);
    return record;
}

driver::ImageLoadRecord ImageLoad(uint32_t pid, const std::u16string& path) {
    driver::ImageLoadRecord record;
    record.time = kTime;
    record.processId = pid;
    record.path = path;
    return record;
}

driver::NetworkRecord Connection(uint32_t kind, uint32_t direction, bool ipv6) {
    driver::NetworkRecord record;
    record.time = kTime;
    record.ipVersion = ipv6 ? 1 : 0;
    record.kind = kind;
    record.processId = kPid;
    record.direction = direction;
    record.localPort = 50000;
    record.remotePort = 443;
    if (ipv6) {
        record.localAddress[15] = 1;                      // ::1
        record.remoteAddress = {0x20, 0x01, 0x0d, 0xb8};  // 2001:db8::
    } else {
        record.localAddress = {0x01, 0x00, 0x00, 0x7F};   // 0x7F000001 in host order
        record.remoteAddress = {0x04, 0x03, 0x02, 0x0A};  // 10.2.3.4
    }
    record.bytesSent = 100;
    record.bytesReceived = 2000;
    record.flowHandle = 0x1234567800000042ULL;
    record.applicationPath = u"/usr/bin/curl";
    return record;
}

driver::VolumeRecord Volume(uint32_t bus, uint32_t dismounted) {
    driver::VolumeRecord record;
    record.time = kTime;
    record.processId = kPid;
    record.dismounted = dismounted;
    record.driveLetter = u"/media/usb";
    record.deviceName = u"/dev/sdb1";
    record.vendorId = u"Vendor";
    record.productId = u"Stick";
    record.serialNumber = u"0001";
    record.busKind = bus;
    return record;
}

template <typename Record>
std::vector<uint8_t> Encode(const Record& record) {
    std::vector<uint8_t> bytes = driver::EncodeKernelMessage(record);
    EXPECT_EQ(bytes.size(), driver::kKernelMessageSize);
    return bytes;
}

template <typename T>
T* As(const SharedHandle<Event>& event) {
    return dynamic_cast<T*>(event.Get());
}

SharedHandle<ProcessCacheEntry> CachedProcess(uint32_t pid, const std::u16string& name, uint32_t opcode = 1,
                                              uint64_t creationTime = kTime) {
    auto entry = MakeShared<ProcessCacheEntry>();
    entry->SetPid(pid);
    entry->SetProcessEntityId("entity-" + std::to_string(pid) + "-" + std::to_string(creationTime));
    entry->SetProcessName(name);
    entry->SetOpcode(opcode);
    entry->SetCreationTime(creationTime);
    entry->SetTimestamp(creationTime);
    return entry;
}

// ---- Fixture -----------------------------------------------------------------------------------

void ResetEventsState() {
    EventsState& state = Events::State();
    state.queue.Reset();
    {
        MutexGuard guard(state.delayedLock);
        state.delayed.clear();
    }
    Cache::Clear();
    Trust::ClearTrustLists(true, true);
}

class KernelEventsTest : public ::testing::Test {
protected:
    void SetUp() override { ResetEventsState(); }
    void TearDown() override {
        KernelEventQueue::Instance().Stop();
        ResetEventsState();
    }

    static KernelEventQueue& Queue() { return KernelEventQueue::Instance(); }

    // Hands a record to the intake as the completion port would.
    template <typename Record>
    static void Deliver(const Record& record) {
        const std::vector<uint8_t> bytes = Encode(record);
        Kernel::OnKernelMessage(bytes, &Queue());
    }

    // Every event the listener pushes until (and without) the sentinel: a registry record the
    // listener handles after everything delivered before it.
    static std::vector<SharedHandle<Event>> EventsUntilSentinel() {
        Deliver(RegistrySet(u"\\sentinel", 0));
        std::vector<SharedHandle<Event>> events;
        bool seen = false;
        Eventually([&] {
            SharedHandle<Event> event;
            while (Events::State().queue.TryPop(event)) {
                auto* registry = As<RegistryEvent>(event);
                if (registry != nullptr && registry->KeyPath() == u"\\sentinel") {
                    seen = true;
                    return true;
                }
                events.push_back(event);
            }
            return false;
        });
        EXPECT_TRUE(seen) << "the listener did not reach the sentinel";
        return events;
    }
};

// ---- Builders ----------------------------------------------------------------------------------

TEST_F(KernelEventsTest, ProcessRecordsBecomeStartsAndExits) {
    driver::ProcessRecord start = Creation(kPid, u"/usr/bin/true");
    start.creatorId = 4242;
    start.authenticationId = 0x3E7;
    start.integrityLevel = 0x3000;
    start.elevated = 1;
    start.elevationType = 2;
    start.trustedMark = 1;

    SharedHandle<Event> event;
    bool push = false;
    {
        testing::LogCapture log(Logging::Info);
        ASSERT_EQ(Kernel::BuildProcessEvent(0, &start, &event, &push, false), Status::Success);
        EXPECT_TRUE(log.Contains("Create Process (Create: 1 | ImageLoad: 0) - PID: " + std::to_string(kPid) +
                                 " | TruePPid: 4242 | PPid: 1"));
    }
    ASSERT_TRUE(push);
    auto* process = As<ProcessEvent>(event);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->Opcode(), 1u);
    EXPECT_EQ(process->Pid(), kPid);
    EXPECT_EQ(process->Ppid(), 1u);
    EXPECT_EQ(process->TruePpid(), 4242u);
    EXPECT_EQ(process->ProcessPath(), u"/usr/bin/true");  // a native path stays as sent
    EXPECT_EQ(process->ProcessName(), u"true");
    EXPECT_EQ(process->CommandLine(), u"/usr/bin/true --flag");
    EXPECT_EQ(process->TimestampValue(), kTime);
    EXPECT_EQ(process->CreationTime(), kTime);
    EXPECT_EQ(process->AuthenticationId(), 0x3E7u);
    EXPECT_EQ(process->ProcessIntegrityLevel(), Unicode("high"));
    EXPECT_TRUE(process->ProcessIsElevated());
    EXPECT_EQ(process->ElevationType(), Unicode("full"));
    EXPECT_TRUE(process->IsTrusted());
    EXPECT_TRUE(process->HasSha256());  // the image's facts, on the listener's path only
    EXPECT_FALSE(process->HasUserSid());  // no such process to read the user of

    // A root caller (system integrity): the record tells the user, no process is read for it.
    driver::ProcessRecord rootStart = start;
    rootStart.integrityLevel = driver::process::kSystemIntegrity;
    ASSERT_EQ(Kernel::BuildProcessEvent(0, &rootStart, &event, &push, false), Status::Success);
    process = As<ProcessEvent>(event);
    EXPECT_EQ(process->UserSid(), Users::IdForUid(0));

    // The synchronous build skips the image's facts; an unknown elevation type sets none.
    start.elevationType = 9;
    start.trustedMark = 0;
    ASSERT_EQ(Kernel::BuildProcessEvent(0, &start, &event, &push, true), Status::Success);
    process = As<ProcessEvent>(event);
    EXPECT_FALSE(process->HasSha256());
    EXPECT_FALSE(process->HasElevationType());
    EXPECT_FALSE(process->IsTrusted());

    const driver::ProcessRecord exit = Exit(kPid, 3);
    ASSERT_EQ(Kernel::BuildProcessEvent(exit.time, &exit, &event, &push, false), Status::Success);
    process = As<ProcessEvent>(event);
    EXPECT_EQ(process->Opcode(), 2u);
    EXPECT_EQ(process->Exit(), 3u);
    EXPECT_EQ(process->TimestampValue(), kTime + 5);  // the exit time
    EXPECT_EQ(process->CreationTime(), kTime);
    EXPECT_FALSE(process->HasCommandLine());

    EXPECT_EQ(Kernel::BuildProcessEvent(0, nullptr, &event, &push, false), Status::InvalidInput);
}

// The driver asks about an exec before it runs, and the exec keeps the pid and the start
// time: a listing of /proc made around it (the cache's seed and the running-process snapshot
// of a collection start) names the same process, running the program that asked. A creation
// of a process the seed had found running was taken as the snapshot's duplicate and had no
// event; a seed or snapshot made after the start was registered put the caller's program in
// its entry and so turned the start into a duplicate as well. Either way the start (judged,
// and refused) was never documented. This test process plays the caller whose exec is held.
TEST_F(KernelEventsTest, AnExecOfAProcessFoundRunningIsAStartOfItsOwn) {
    Platform::ProcStat stat;
    ASSERT_TRUE(Platform::ReadStat(OwnPid(), &stat));
    const uint64_t started = Platform::StartTicksToFileTime(stat.startTicks);
    std::string ownImage;
    ASSERT_TRUE(Platform::ReadExePath(OwnPid(), &ownImage));
    struct Case {
        const char* name;
        bool seedFirst;      // the seed lists the process before its start is registered
        bool sameProgram;    // the exec runs the program the process runs already
    };
    const Case cases[] = {
        {"seed after the start", false, false},
        {"seed before the start", true, false},
        {"seed before an exec of the same program", true, true},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        Cache::Clear();
        const std::u16string image = one.sameProgram ? Strings::FileNameToWide(ownImage) : u"/mnt/held/blocked.exe";
        const driver::ProcessRecord record = Creation(OwnPid(), image, started);
        uint32_t seeded = 0;
        if (one.seedFirst) {
            ASSERT_EQ(Cache::SeedFromSnapshot(&seeded), Status::Success);
        }

        // The question's pre-callback: built and registered while the driver holds the exec.
        SharedHandle<Event> event;
        bool push = false;
        ASSERT_EQ(Kernel::BuildProcessEvent(0, &record, &event, &push, true), Status::Success);
        ASSERT_EQ(Kernel::RegisterProcessStart(event.As<ProcessCacheEntry>()), Status::Success);
        if (!one.seedFirst) {
            ASSERT_EQ(Cache::SeedFromSnapshot(&seeded), Status::Success);
        }

        // The snapshot's record of the process (the caller's program) as the events thread
        // registers it: the start's entry stays.
        ProcessEvent running;
        running.SetPid(OwnPid());
        running.SetOpcode(3);
        running.SetTimestamp(started);
        running.SetCreationTime(started);
        running.SetProcessPath(Strings::FileNameToWide(ownImage));
        SharedHandle<ProcessCacheEntry> prepared;
        ASSERT_EQ(Utils::PrepareProcessStart(&running, &prepared), Status::Success);
        ASSERT_EQ(Cache::AddProcess(OwnPid(), prepared), Status::Success);

        SharedHandle<ProcessCacheEntry> entry;
        ASSERT_EQ(Cache::Lookup(OwnPid(), &entry, false), Status::Success);
        EXPECT_EQ(entry->Opcode(), 1u);
        EXPECT_EQ(entry->ProcessPath(), image);

        // The listener's build of the same record: the start's event.
        ASSERT_EQ(Kernel::BuildProcessEvent(0, &record, &event, &push, false), Status::Success);
        ASSERT_TRUE(push);
        EXPECT_EQ(As<ProcessEvent>(event)->Opcode(), 1u);
        EXPECT_EQ(As<ProcessEvent>(event)->ProcessPath(), image);
    }

    // The running-process snapshot leaves the registered start to its start's event, and
    // reports the other processes as before.
    ASSERT_EQ(Kernel::TakeProcessSnapshot(), Status::Success);
    size_t reported = 0;
    SharedHandle<Event> event;
    while (Events::State().queue.TryPop(event)) {
        ++reported;
        EXPECT_NE(As<ProcessEvent>(event)->Pid(), OwnPid());
    }
    EXPECT_NE(reported, 0u);
}

TEST_F(KernelEventsTest, FileRecordsByAction) {
    struct Row {
        uint32_t action;
        bool opcodeSet;
        bool isCreate;
        bool renamed;
    };
    const Row rows[] = {{0, true, true, false},  {1, true, false, false}, {2, true, false, false},
                        {3, true, false, true},  {4, true, false, false}, {5, true, false, false},
                        {9, false, false, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.action);
        driver::FileModifiedRecord record = FileChange(row.action, "/data/report.docx");
        record.desiredAccess = 0x120116;
        record.createDisposition = 2;
        record.secondName = u"/data/old.docx";
        ModifiedFileData data;
        data.size = 3;
        data.haveData = true;
        data.data = {1, 2, 3};
        SharedHandle<Event> event;
        bool push = false;
        ASSERT_EQ(Kernel::BuildFileEvent(kTime + 9, &record, &data, &event, &push), Status::Success);
        EXPECT_TRUE(push);
        auto* file = As<FileEvent>(event);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->IsBaseAssigned(Event::kMarkOpcode), row.opcodeSet);
        if (row.opcodeSet) {
            EXPECT_EQ(file->Opcode(), row.action);
        }
        EXPECT_EQ(file->HasIsCreate(), row.isCreate);
        EXPECT_EQ(file->HasOldFilePath(), row.renamed);
        if (row.renamed) {
            EXPECT_EQ(file->OldFilePath(), u"/data/old.docx");
            EXPECT_EQ(file->OldFileName(), u"old.docx");
        }
        EXPECT_EQ(file->FilePath(), u"/data/report.docx");
        EXPECT_EQ(file->FileName(), u"report.docx");
        EXPECT_EQ(file->Pid(), kPid);
        EXPECT_EQ(file->MonotonicId(), 77u);
        EXPECT_EQ(file->FileSize(), 3u);
        EXPECT_EQ(file->FileDataSize(), 3u);
        EXPECT_EQ(file->FileData(), (ByteVector{1, 2, 3}));
        EXPECT_EQ(file->TimestampValue(), kTime + 9);
    }

    // Nothing read: no data, the size as learnt (unknown).
    const driver::FileModifiedRecord deleted = FileChange(2, "/data/gone.txt");
    SharedHandle<Event> event;
    bool push = false;
    const ModifiedFileData unread;
    ASSERT_EQ(Kernel::BuildFileEvent(kTime, &deleted, &unread, &event, &push), Status::Success);
    EXPECT_EQ(As<FileEvent>(event)->FileSize(), kUnknownSize);
    EXPECT_FALSE(As<FileEvent>(event)->HasFileData());
}

TEST_F(KernelEventsTest, RegistryRecords) {
    SharedHandle<Event> event;
    bool push = true;
    const driver::RegistryRecord unnamed = RegistrySet(u"", 4);
    EXPECT_EQ(Kernel::BuildRegistryEvent(kTime, &unnamed, &event, &push), Status::CorruptEvent);
    EXPECT_TRUE(event.IsEmpty());
    EXPECT_FALSE(push);

    const driver::RegistryRecord set = RegistrySet(u"\\REGISTRY\\MACHINE\\Software\\Run\\Tool", 4);
    ASSERT_EQ(Kernel::BuildRegistryEvent(kTime, &set, &event, &push), Status::Success);
    auto* registry = As<RegistryEvent>(event);
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(registry->Opcode(), 1u);
    EXPECT_EQ(registry->KeyPath(), u"\\REGISTRY\\MACHINE\\Software\\Run\\Tool");
    EXPECT_EQ(registry->KeyType(), 3u);
    EXPECT_EQ(registry->BytesWrittenCount(), 4u);
    EXPECT_EQ(registry->BytesWritten().Size(), 4u);
}

TEST_F(KernelEventsTest, NetworkRecords) {
    struct Row {
        const char* label;
        driver::NetworkRecord record;
        int opcode;  // -1: no event; 0: an event without opcode
    };
    auto with = [](driver::NetworkRecord record, auto change) {
        change(record);
        return record;
    };
    const Row rows[] = {
        {"outbound IPv4", Connection(1, 2, false), 12},
        {"inbound IPv4", Connection(1, 1, false), 15},
        {"outbound IPv6", Connection(1, 2, true), 55},
        {"inbound IPv6", Connection(1, 1, true), 57},
        {"unknown direction", Connection(1, 0, false), 0},
        {"ended IPv4", Connection(2, 1, false), 13},
        {"ended IPv6", Connection(2, 2, true), 56},
        {"HTTP request IPv4", Connection(4, 2, false), 17},
        {"HTTP request IPv6", Connection(4, 2, true), 59},
        {"unknown kind", Connection(3, 2, false), -1},
        {"not TCP", with(Connection(1, 2, false), [](auto& r) { r.transport = 17; }), -1},
        {"the agent's own", with(Connection(1, 2, false), [](auto& r) { r.processId = OwnPid(); }), -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        SharedHandle<Event> event;
        bool push = false;
        ASSERT_EQ(Kernel::BuildNetworkEvent(kTime, &row.record, &event, &push), Status::Success);
        if (row.opcode < 0) {
            EXPECT_TRUE(event.IsEmpty());
            EXPECT_FALSE(push);
            continue;
        }
        ASSERT_TRUE(push);
        auto* network = As<NetworkEvent>(event);
        ASSERT_NE(network, nullptr);
        EXPECT_EQ(network->IsBaseAssigned(Event::kMarkOpcode), row.opcode != 0);
        if (row.opcode != 0) {
            EXPECT_EQ(network->Opcode(), static_cast<uint32_t>(row.opcode));
        }
        EXPECT_EQ(network->TransportCode(), 1u);
        EXPECT_EQ(network->ProcessPath(), u"/usr/bin/curl");
        EXPECT_EQ(network->Pid(), kPid);
    }

    // Outbound: the local end is the source. The IPv4 u32 is in host order.
    SharedHandle<Event> event;
    bool push = false;
    const driver::NetworkRecord ended = Connection(2, 2, false);
    ASSERT_EQ(Kernel::BuildNetworkEvent(kTime, &ended, &event, &push), Status::Success);
    auto* network = As<NetworkEvent>(event);
    EXPECT_EQ(network->SourceIpAddress(), u"127.0.0.1");
    EXPECT_EQ(network->SourceAddress(), u"127.0.0.1");
    EXPECT_EQ(network->DestinationIpAddress(), u"10.2.3.4");
    EXPECT_EQ(network->SourcePort32(), 50000u);
    EXPECT_EQ(network->DestinationPort32(), 443u);
    EXPECT_EQ(network->NetworkDirection(), "outgoing");
    EXPECT_EQ(network->DestinationBytes(), 2000);  // received
    EXPECT_EQ(network->SourceBytes(), 100);        // sent

    // Inbound: the remote end is the source.
    const driver::NetworkRecord inbound = Connection(2, 1, true);
    ASSERT_EQ(Kernel::BuildNetworkEvent(kTime, &inbound, &event, &push), Status::Success);
    network = As<NetworkEvent>(event);
    EXPECT_EQ(network->SourceIpAddress(), u"2001:db8::");
    EXPECT_EQ(network->DestinationIpAddress(), u"::1");
    EXPECT_EQ(network->SourcePort32(), 443u);
    EXPECT_EQ(network->DestinationPort32(), 50000u);
    EXPECT_EQ(network->NetworkDirection(), "incoming");
    EXPECT_EQ(network->SourceBytes(), 2000);
    EXPECT_EQ(network->DestinationBytes(), 100);

    // The request text ends at its first zero byte; its size is the bytes carried.
    driver::NetworkRecord request = Connection(4, 2, false);
    const std::string text = "GET / HTTP/1.1\r\n";
    request.request.assign(text.begin(), text.end());
    request.request.push_back(0);
    request.request.push_back('x');
    ASSERT_EQ(Kernel::BuildNetworkEvent(kTime, &request, &event, &push), Status::Success);
    network = As<NetworkEvent>(event);
    EXPECT_EQ(network->HttpRequest(), text);
    EXPECT_EQ(network->HttpRequestSize(), text.size() + 2);
    EXPECT_FALSE(network->HasDestinationBytes());
}

TEST_F(KernelEventsTest, VolumeRecords) {
    struct Row {
        uint32_t bus;
        uint32_t dismounted;
        int opcode;  // -1: no event
    };
    const Row rows[] = {{1, 0, 1}, {1, 1, 2}, {2, 0, 3}, {2, 1, 4}, {0, 0, -1}, {1, 7, -1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.bus << "/" << row.dismounted);
        const driver::VolumeRecord record = Volume(row.bus, row.dismounted);
        SharedHandle<Event> event;
        bool push = false;
        ASSERT_EQ(Kernel::BuildRemovableDeviceEvent(kTime, &record, &event, &push), Status::Success);
        if (row.opcode < 0) {
            EXPECT_TRUE(event.IsEmpty());
            continue;
        }
        auto* device = As<RemovableDeviceEvent>(event);
        ASSERT_NE(device, nullptr);
        EXPECT_TRUE(push);
        EXPECT_EQ(device->Opcode(), static_cast<uint32_t>(row.opcode));
        EXPECT_EQ(device->Pid(), kPid);
    }
    driver::VolumeRecord own = Volume(1, 0);
    own.processId = OwnPid();
    SharedHandle<Event> event;
    bool push = false;
    ASSERT_EQ(Kernel::BuildRemovableDeviceEvent(kTime, &own, &event, &push), Status::Success);
    EXPECT_TRUE(event.IsEmpty());
}

TEST_F(KernelEventsTest, ImageLoadsWaitForTheirProcess) {
    SharedHandle<Event> event;
    bool push = true;
    const driver::ImageLoadRecord own = ImageLoad(OwnPid(), u"/usr/lib/libc.so.6");
    ASSERT_EQ(Kernel::BuildImageLoadEvent(kTime, &own, &event, &push), Status::Success);
    EXPECT_TRUE(event.IsEmpty());
    EXPECT_FALSE(push);

    // A known process: named and pushed.
    ASSERT_EQ(Cache::AddProcess(kPid, CachedProcess(kPid, u"tool")), Status::Success);
    const driver::ImageLoadRecord known = ImageLoad(kPid, u"/usr/lib/libz.so.1");
    ASSERT_EQ(Kernel::BuildImageLoadEvent(kTime, &known, &event, &push), Status::Success);
    ASSERT_TRUE(push);
    auto* image = As<ImageLoadEvent>(event);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->ProcessName(), u"tool");
    EXPECT_EQ(image->ImagePath(), Unicode("/usr/lib/libz.so.1"));
    EXPECT_EQ(image->ImageName(), Unicode("libz.so.1"));
    EXPECT_EQ(image->Opcode(), 0u);

    // An unknown one: delayed, not pushed.
    const size_t delayed = Cache::DelayedCount();
    testing::LogCapture log(Logging::Debug);
    driver::ImageLoadRecord unknown = ImageLoad(kPid + 1, u"/lib/modules/x.ko");
    unknown.kernelImage = 1;
    ASSERT_EQ(Kernel::BuildImageLoadEvent(kTime, &unknown, &event, &push), Status::Success);
    EXPECT_FALSE(push);
    EXPECT_EQ(As<ImageLoadEvent>(event)->Opcode(), 1u);
    EXPECT_EQ(Cache::DelayedCount(), delayed + 1);
    EXPECT_TRUE(
        log.Contains("Delaying this ImageLoad event because there are no processes associated with it."));
}

// ---- Changed files -----------------------------------------------------------------------------

TEST_F(KernelEventsTest, ModifiedFilesContributeHeadAndTail) {
    testing::TempDir dir("kernel-files");
    auto write = [&](const std::string& name, size_t size) {
        const std::string path = dir.Path() + "/" + name;
        std::ofstream file(path, std::ios::binary);
        for (size_t i = 0; i < size; ++i) file.put(static_cast<char>(i % 251));
        return path;
    };
    struct Row {
        size_t size;
        bool retry;
    };
    const Row rows[] = {{0, true}, {100, true}, {8192, true}, {8193, true}, {20000, true}, {8193, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.size << (row.retry ? " with retry" : " once"));
        const std::string path = write("f" + std::to_string(row.size) + (row.retry ? "r" : "o"), row.size);
        const driver::FileModifiedRecord record = FileChange(1, path);
        ModifiedFileData data;
        ASSERT_EQ(Kernel::ReadModifiedFile(&record, row.retry, &data), Status::Success);
        EXPECT_EQ(data.size, row.size);
        EXPECT_EQ(data.haveData, row.size != 0);
        std::vector<uint8_t> expected;
        if (row.size <= 8192) {
            for (size_t i = 0; i < row.size; ++i) expected.push_back(static_cast<uint8_t>(i % 251));
        } else {
            for (size_t i = 0; i < 4096; ++i) expected.push_back(static_cast<uint8_t>(i % 251));
            for (size_t i = row.size - 4096; i < row.size; ++i)
                expected.push_back(static_cast<uint8_t>(i % 251));
        }
        EXPECT_EQ(data.data, expected);
    }

    // A deletion is not read; a missing file is a failure with the size left unknown.
    ModifiedFileData data;
    const driver::FileModifiedRecord deleted = FileChange(2, dir.Path() + "/f100r");
    EXPECT_EQ(Kernel::ReadModifiedFile(&deleted, true, &data), Status::Success);
    EXPECT_EQ(data.size, kUnknownSize);
    EXPECT_FALSE(data.haveData);
    const driver::FileModifiedRecord missing = FileChange(1, dir.Path() + "/none");
    EXPECT_NE(Kernel::ReadModifiedFile(&missing, false, &data), Status::Success);
    EXPECT_EQ(data.size, kUnknownSize);
    EXPECT_FALSE(data.haveData);
    EXPECT_EQ(Kernel::ReadModifiedFile(nullptr, false, &data), Status::InvalidInput);

    // A FIFO or a link named in place of a file is never read (nor waited on).
    const std::string fifo = dir.Path() + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = dir.Path() + "/link";
    ASSERT_EQ(::symlink((dir.Path() + "/f100r").c_str(), link.c_str()), 0);
    for (const std::string& path : {fifo, link}) {
        ModifiedFileData refused;
        const driver::FileModifiedRecord record = FileChange(1, path);
        EXPECT_NE(Kernel::ReadModifiedFile(&record, false, &refused), Status::Success) << path;
        EXPECT_FALSE(refused.haveData) << path;
    }
}

// A file a writer still holds open: the question's read (which must not wait) is refused at
// once; the report's read tries again and again and then gives up; nothing is read.
TEST_F(KernelEventsTest, BusyFilesAreNotRead) {
    testing::TempDir dir("kernel-busy");
    const std::string path = dir.Path() + "/busy.bin";
    std::ofstream writer(path, std::ios::binary);
    writer << "being written";
    writer.flush();
    const driver::FileModifiedRecord record = FileChange(1, path);
    ModifiedFileData data;
    EXPECT_EQ(Kernel::ReadModifiedFile(&record, false, &data), Status::SharingViolation);
    EXPECT_NE(Kernel::ReadModifiedFile(&record, true, &data), Status::Success);
    EXPECT_FALSE(data.haveData);
    EXPECT_EQ(data.size, kUnknownSize);

    writer.close();
    ASSERT_EQ(Kernel::ReadModifiedFile(&record, false, &data), Status::Success);
    EXPECT_EQ(data.size, 13u);
}

// A file change by a process trusted for files is reported without reading the file.
TEST_F(KernelEventsTest, TrustedWritersAreNotRead) {
    testing::TempDir dir("kernel-trust");
    const std::string trusted = dir.Path() + "/trusted.bin";
    const std::string other = dir.Path() + "/other.bin";
    std::ofstream(trusted) << "secret";
    std::ofstream(other) << "content";
    auto list = Map::Create().Cast<Map>();
    ASSERT_EQ(list->FromJson(R"({"entries":[{"type":"simple","entries":[{"field":"file.path","type":"exact",)"
                             R"("operator":"included","value":")" +
                             trusted + R"("}]}]})"),
              Status::Success);
    ASSERT_EQ(Trust::SetTrustLists(nullptr, list), Status::Success);

    Map document;
    ASSERT_EQ(Kernel::BuildTrustDocument(OwnPid(), Unicode(trusted).Wide(true), &document), Status::Success);
    std::string json;
    ASSERT_EQ(document.ToJson(&json), Status::Success);
    EXPECT_NE(json.find(R"("category":["file"])"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("pid":)" + std::to_string(OwnPid())), std::string::npos) << json;

    EXPECT_TRUE(Kernel::IsTrustedWriter(FileChange(1, trusted)));
    EXPECT_FALSE(Kernel::IsTrustedWriter(FileChange(1, other)));

    ASSERT_EQ(Queue().Start(), Status::Success);
    Deliver(FileChange(1, trusted));
    Deliver(FileChange(1, other));
    const auto events = EventsUntilSentinel();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(As<FileEvent>(events[0])->HasFileData());
    EXPECT_EQ(As<FileEvent>(events[0])->FileSize(), kUnknownSize);
    EXPECT_EQ(As<FileEvent>(events[1])->FileData(), (ByteVector{'c', 'o', 'n', 't', 'e', 'n', 't'}));
}

// ---- The queue and its listener ----------------------------------------------------------------

TEST_F(KernelEventsTest, ListenerTurnsEveryKindIntoItsEvent) {
    ASSERT_EQ(Queue().Start(), Status::Success);
    EXPECT_EQ(Queue().Start(), Status::UnexpectedFailure);  // running already
    ASSERT_EQ(Cache::AddProcess(kPid, CachedProcess(kPid, u"tool")), Status::Success);

    Deliver(Exit(kPid, 1));
    Deliver(FileChange(2, "/data/deleted.txt"));
    Deliver(RegistrySet(u"\\REGISTRY\\USER\\Key\\Value", 8));
    Deliver(ImageLoad(kPid, u"/usr/lib/libm.so.6"));
    Deliver(Connection(1, 2, false));
    Deliver(Volume(1, 0));
    // Never events: an image-load check, a file open, a record of no known type.
    driver::ProcessRecord check = Creation(kPid + 8, u"/usr/bin/true");
    check.imageLoadCheck = 1;
    Deliver(check);
    driver::FileOpenRecord open;
    open.processId = kPid;
    open.name = u"/data/x.pdf";
    Deliver(open);
    std::vector<uint8_t> garbage(driver::kKernelMessageSize, 0);
    garbage[0] = 0x77;
    garbage[3] = 0x80;
    Kernel::OnKernelMessage(garbage, &Queue());

    const auto events = EventsUntilSentinel();
    std::vector<EventType> types;
    for (const auto& event : events) types.push_back(event->Type());
    EXPECT_EQ(types,
              (std::vector<EventType>{EventType::Process, EventType::File, EventType::Registry,
                                      EventType::ImageLoad, EventType::Network, EventType::RemovableDevice}));
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(As<FileEvent>(events[1])->FileSize(), kUnknownSize);  // a deletion
    EXPECT_FALSE(As<FileEvent>(events[1])->HasFileData());
    EXPECT_EQ(As<ImageLoadEvent>(events[3])->ProcessName(), u"tool");
}

// A registry record claiming more data than its region carries is cut to the region.
TEST_F(KernelEventsTest, RegistryDataIsCutAt2048Bytes) {
    ASSERT_EQ(Queue().Start(), Status::Success);
    std::vector<uint8_t> bytes = Encode(RegistrySet(u"\\REGISTRY\\MACHINE\\Big\\Blob", 2048));
    ByteWriter(std::span<uint8_t>(bytes).subspan(driver::registry::kDataCount.offset, 4)).WriteU32(5000);
    Kernel::OnKernelMessage(bytes, &Queue());
    const auto events = EventsUntilSentinel();
    ASSERT_EQ(events.size(), 1u);
    auto* registry = As<RegistryEvent>(events[0]);
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(registry->BytesWrittenCount(), 2048u);
    EXPECT_EQ(registry->BytesWritten().Size(), 2048u);
}

// A creation question as the synchronous-message manager runs it: the pre-callback, then,
// with the verdict (allowed), the post-callback that queues the start.
void AskCreation(KernelEventQueue& queue, SyncCallbackArgs* args) {
    uint32_t out = 0;
    ASSERT_EQ(Kernel::OnSyncKernelMessage(&queue, args, &out), Status::Success);
    EXPECT_EQ(args->allow, 1u);
    EXPECT_EQ(Kernel::OnSyncProcessVerdict(&queue, args, out), 0);
}

// An image load of a process not known yet is held back and follows the process's own
// event once the process registers.
TEST_F(KernelEventsTest, DelayedImageLoadFollowsItsProcess) {
    ASSERT_EQ(Queue().Start(), Status::Success);
    const uint32_t pid = kPid + 20;
    Deliver(ImageLoad(pid, u"/usr/lib/libdl.so.2"));
    EXPECT_TRUE(EventsUntilSentinel().empty());
    EXPECT_EQ(Cache::DelayedCount(), 1u);

    // The creation question: registered at once, allowed, and reported by the listener.
    const std::vector<uint8_t> creation = Encode(Creation(pid, u"/usr/bin/true"));
    SyncCallbackArgs args;
    args.message = creation;
    AskCreation(Queue(), &args);
    SharedHandle<ProcessCacheEntry> entry;
    EXPECT_EQ(Cache::Lookup(pid, &entry, false), Status::Success);

    const auto events = EventsUntilSentinel();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->Type(), EventType::Process);
    EXPECT_EQ(As<ProcessEvent>(events[0])->Opcode(), 1u);
    EXPECT_EQ(events[1]->Type(), EventType::ImageLoad);
    EXPECT_EQ(Cache::DelayedCount(), 0u);
}

// The driver lets a start go when the agent's answer comes too late, and the start's record
// then reaches the agent after the process's end: the end found no process the agent knew and
// went without a document or a word, and the start that followed had no end. An end whose
// start the driver knew (its record names the image) now waits for that start and follows it;
// one whose start never comes is counted when its wait is over. An end the driver knew no
// start of (a child forked without an exec) goes on at once, as before.
TEST_F(KernelEventsTest, AnEndThatComesBeforeItsStartFollowsIt) {
    ASSERT_EQ(Queue().Start(), Status::Success);
    const uint32_t pid = kPid + 30;
    const uint64_t now = WinTime::kUnixEpochFileTime +
                         static_cast<uint64_t>(std::time(nullptr)) * WinTime::kFileTimeUnitsPerSecond;
    driver::ProcessRecord exit = Exit(pid, 0);
    exit.createTime = now;
    exit.time = exit.exitTime = now + 5;
    Deliver(exit);
    EXPECT_TRUE(EventsUntilSentinel().empty());
    EXPECT_EQ(Cache::DelayedCount(), 1u);

    const std::vector<uint8_t> creation = Encode(Creation(pid, u"/usr/bin/true", now));
    SyncCallbackArgs args;
    args.message = creation;
    AskCreation(Queue(), &args);
    auto events = EventsUntilSentinel();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(As<ProcessEvent>(events[0])->Opcode(), 1u);
    EXPECT_EQ(As<ProcessEvent>(events[1])->Opcode(), 2u);
    EXPECT_EQ(Cache::DelayedCount(), 0u);

    // A start that never comes: the end waits out its time (its record is old here), then
    // goes on, counted.
    const uint64_t counted = Cache::EndsWithoutStart();
    Deliver(Exit(pid + 1, 0));
    EXPECT_TRUE(EventsUntilSentinel().empty());
    ASSERT_EQ(Cache::FlushDelayed(0), Status::Success);
    events = EventsUntilSentinel();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(Cache::EndsWithoutStart(), counted + 1);

    // No start known to the driver: nothing to wait for.
    driver::ProcessRecord forked = Exit(pid + 2, 0);
    forked.imagePath.clear();
    Deliver(forked);
    EXPECT_EQ(EventsUntilSentinel().size(), 1u);
    EXPECT_EQ(Cache::DelayedCount(), 0u);
    EXPECT_EQ(Cache::EndsWithoutStart(), counted + 1);
}

// An image-load check carrying the create word registers the process but is never reported.
TEST_F(KernelEventsTest, ImageLoadCheckRegistersWithoutAnEvent) {
    ASSERT_EQ(Queue().Start(), Status::Success);
    const uint32_t pid = kPid + 30;
    driver::ProcessRecord check = Creation(pid, u"/usr/bin/true");
    check.imageLoadCheck = 1;
    const std::vector<uint8_t> bytes = Encode(check);
    SyncCallbackArgs args;
    args.message = bytes;
    uint32_t out = 0;
    ASSERT_EQ(Kernel::OnSyncKernelMessage(&Queue(), &args, &out), Status::Success);
    EXPECT_EQ(args.allow, 1u);
    SharedHandle<ProcessCacheEntry> entry;
    EXPECT_EQ(Cache::Lookup(pid, &entry, false), Status::Success);
    EXPECT_TRUE(EventsUntilSentinel().empty());

    EXPECT_EQ(Kernel::OnSyncKernelMessage(&Queue(), nullptr, &out), Status::InvalidInput);
    SyncCallbackArgs empty;
    EXPECT_EQ(Kernel::OnSyncKernelMessage(&Queue(), &empty, &out), Status::InvalidInput);
}

// Opened without its listener, the queue keeps what arrives until the listener starts.
TEST_F(KernelEventsTest, RecordsWaitForTheListener) {
    KernelEventQueue& queue = Queue();
    ASSERT_EQ(queue.Open(), Status::Success);
    EXPECT_EQ(queue.Open(), Status::UnexpectedFailure);
    Deliver(RegistrySet(u"\\early", 0));
    EXPECT_EQ(queue.Size(), 1u);
    EXPECT_EQ(Events::State().queue.Size(), 0u);
    ASSERT_EQ(queue.StartListener(), Status::Success);
    EXPECT_EQ(queue.StartListener(), Status::UnexpectedFailure);
    const auto events = EventsUntilSentinel();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(As<RegistryEvent>(events[0])->KeyPath(), u"\\early");

    // Stopped and started again, it serves as before.
    queue.Stop();
    EXPECT_EQ(queue.StartListener(), Status::UnexpectedFailure);
    ASSERT_EQ(queue.Start(), Status::Success);
    Deliver(RegistrySet(u"\\again", 0));
    EXPECT_EQ(EventsUntilSentinel().size(), 1u);
}

// A full queue drops nothing of what comes next (an exec storm would otherwise lose process
// starts by the hundred). 1,024 records wait at most, and a full queue holds
// its producers back (and through them the driver) until the listener has made room, and a
// question (a process start the driver holds) never waits behind notifications: the last 64
// places are kept for questions. Nothing is lost, and the burst is told once it has drained.
TEST_F(KernelEventsTest, AFullQueueHoldsItsProducersBackAndLosesNothing) {
    KernelEventQueue& queue = Queue();
    const uint64_t stoppedBefore = queue.DroppedStopped();
    Deliver(RegistrySet(u"\\before-start", 0));  // not running: refused
    EXPECT_EQ(queue.DroppedStopped(), stoppedBefore + 1);

    ASSERT_EQ(queue.Start(), Status::Success);
    const uint64_t heldBefore = queue.HeldBack();
    testing::LogCapture log(Logging::Info);
    std::vector<std::thread> producers;
    {
        // The listener stops on an image load while the delayed-queue lock is held here.
        MutexGuard hold(Events::State().delayedLock);
        Deliver(ImageLoad(kPid + 40, u"/usr/lib/libx.so"));
        ASSERT_TRUE(Eventually([&] { return queue.Size() == 0; }));
        for (uint32_t i = 0; i < KernelEventQueue::kNotificationLimit; ++i) Deliver(RegistrySet(u"\\k", 0));
        EXPECT_EQ(queue.Size(), KernelEventQueue::kNotificationLimit);

        // A notification waits for room; a process start still finds its place.
        producers.emplace_back([] { Deliver(RegistrySet(u"\\waited", 0)); });
        ASSERT_TRUE(Eventually([&] { return queue.ProducersInside() == 1; }));
        const std::vector<uint8_t> creation = Encode(Creation(kPid + 41, u"/usr/bin/true"));
        SyncCallbackArgs args;
        args.message = creation;
        AskCreation(queue, &args);
        EXPECT_EQ(queue.Size(), KernelEventQueue::kNotificationLimit + 1);

        // Questions fill the rest; the next one waits too.
        for (uint32_t i = 1; i < KernelEventQueue::kQuestionReserve; ++i) AskCreation(queue, &args);
        EXPECT_EQ(queue.Size(), KernelEventQueue::kCapacity);
        // (Queued as a creation question queues it: the registration in the cache that comes
        // first would wait here for the lock this thread holds.)
        producers.emplace_back([&queue] {
            SharedHandle<KernelEventItem> late = MakeShared<KernelEventItem>();
            late->kind = KernelEventKind::Process;
            late->time = kTime;
            late->record = Creation(kPid + 42, u"/usr/bin/late");
            EXPECT_TRUE(queue.Push(std::move(late), KernelEventQueue::Origin::Question));
        });
        ASSERT_TRUE(Eventually([&] { return queue.ProducersInside() == 2; }));
    }
    for (std::thread& producer : producers) producer.join();
    // Told once the listener has emptied the queue; the sentinel goes only then: sent while
    // the queue was still full (a slow listener on a loaded machine), it waited for room too
    // and counted as a third producer held back.
    EXPECT_TRUE(Eventually([&] { return log.Count("Kernel message queue drained: 2 kernel messages waited") == 1; }));
    const auto events = EventsUntilSentinel();
    // Every record became its event: the image load (released with its process or not), the
    // registry records, the waiting one among them, and the process starts.
    size_t registry = 0;
    size_t starts = 0;
    bool waited = false;
    bool late = false;
    for (const auto& event : events) {
        if (auto* record = As<RegistryEvent>(event)) {
            ++registry;
            waited = waited || record->KeyPath() == u"\\waited";
        } else if (auto* process = As<ProcessEvent>(event)) {
            ++starts;
            late = late || process->Pid() == kPid + 42;
        }
    }
    EXPECT_EQ(registry, KernelEventQueue::kNotificationLimit + 1);
    EXPECT_TRUE(waited);
    EXPECT_EQ(starts, KernelEventQueue::kQuestionReserve + 1);
    EXPECT_TRUE(late);
    EXPECT_EQ(queue.HeldBack(), heldBefore + 2);
    EXPECT_EQ(queue.DroppedStopped(), stoppedBefore + 1);
}

// A producer waiting for room leaves when the queue stops: refused and counted, never stuck.
TEST_F(KernelEventsTest, StoppingTheQueueReleasesWaitingProducers) {
    KernelEventQueue& queue = Queue();
    ASSERT_EQ(queue.Open(), Status::Success);  // no listener: nothing makes room
    for (uint32_t i = 0; i < KernelEventQueue::kNotificationLimit; ++i) Deliver(RegistrySet(u"\\k", 0));
    const uint64_t stoppedBefore = queue.DroppedStopped();
    std::thread producer([] { Deliver(RegistrySet(u"\\waits", 0)); });
    ASSERT_TRUE(Eventually([&] { return queue.ProducersInside() == 1; }));
    queue.Stop();
    producer.join();
    EXPECT_EQ(queue.DroppedStopped(), stoppedBefore + 1);
    EXPECT_EQ(queue.Size(), 0u);
    EXPECT_FALSE(queue.IsRunning());
}

// While the queue is open and its listener not started yet (the running processes being
// described, up to a minute on a loaded machine), a question's record never waits for room:
// nobody would make any, and the question's answer waits for its record. A storm of process
// exits had taken every place but the 64 kept for questions, the starts asked meanwhile took
// those, and each start after them was answered by a time-out, allowed: a blocked program
// ran 35 times in ten loaded agent restarts. Once the listener runs, all become events.
TEST_F(KernelEventsTest, AQuestionNeverWaitsForAListenerThatHasNotStarted) {
    KernelEventQueue& queue = Queue();
    ASSERT_EQ(queue.Open(), Status::Success);  // no listener yet
    const uint64_t heldBefore = queue.HeldBack();
    for (uint32_t i = 0; i < KernelEventQueue::kNotificationLimit; ++i) Deliver(RegistrySet(u"\\k", 0));
    const std::vector<uint8_t> creation = Encode(Creation(kPid + 43, u"/usr/bin/true"));
    constexpr uint32_t kQuestions = 2 * KernelEventQueue::kQuestionReserve;
    std::atomic<uint32_t> asked{0};
    std::thread asker([&] {
        for (uint32_t i = 0; i < kQuestions; ++i) {
            SyncCallbackArgs args;
            args.message = creation;
            AskCreation(queue, &args);
            ++asked;
        }
    });
    const bool answered = Eventually([&] { return asked.load() == kQuestions; });
    const uint32_t through = asked.load();
    // A broken build's asker waits for room: the stop lets it go.
    if (!answered) queue.Stop();
    asker.join();
    ASSERT_TRUE(answered) << through << " of " << kQuestions << " questions got through";
    EXPECT_EQ(queue.HeldBack(), heldBefore);

    ASSERT_EQ(queue.StartListener(), Status::Success);
    size_t starts = 0;
    for (const auto& event : EventsUntilSentinel()) starts += As<ProcessEvent>(event) != nullptr ? 1 : 0;
    EXPECT_EQ(starts, kQuestions);
}

// ---- Class switches ------------------------------------------------------------------------------

TEST_F(KernelEventsTest, ClassSwitches) {
    KernelEventQueue& queue = Queue();
    // Without the synchronous-message manager (no driver link yet) the process class starts all
    // the same: its registration waits for the link, which judges with it once it is made.
    ASSERT_FALSE(SyncKernelMessageManager::Exists());
    ASSERT_EQ(Kernel::EnableProcessEvents(), Status::Success);
    EXPECT_TRUE(queue.ClassEnabled(KernelEventQueue::kProcessClass));
    EXPECT_TRUE(SyncKernelMessageManager::IsValidHandle(&queue.processRegistration));

    driver::testing::ScopedProcessCron cron;
    ASSERT_EQ(SyncKernelMessageManager::Create(), Status::Success);
    EXPECT_TRUE(SyncKernelMessageManager::HasEnabledPreCallback(SyncKernelMessageManager::kProcessCreation));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(Kernel::EnableProcessEvents(), Status::Success);
        ASSERT_EQ(Kernel::EnableProcessEvents(), Status::Success);  // on already
        ASSERT_EQ(Kernel::EnableFileEvents(), Status::Success);
        ASSERT_EQ(Kernel::EnableRegistryEvents(), Status::Success);
        ASSERT_EQ(Kernel::EnableImageLoadEvents(), Status::Success);
        ASSERT_EQ(Kernel::EnableNetworkEvents(), Status::Success);
        ASSERT_EQ(Kernel::EnableVolumeEvents(), Status::Success);
        for (uint32_t c = 0; c < KernelEventQueue::kClassCount; ++c)
            EXPECT_TRUE(queue.ClassEnabled(static_cast<KernelEventQueue::Class>(c)));
        EXPECT_TRUE(
            SyncKernelMessageManager::HasEnabledPreCallback(SyncKernelMessageManager::kProcessCreation));
        EXPECT_TRUE(SyncKernelMessageManager::HasEnabledPreCallback(SyncKernelMessageManager::kFileModified));

        // Stop switches every class off and takes the registrations out of the manager, so
        // the next round registers afresh instead of piling registrations up.
        queue.Stop();
        for (uint32_t c = 0; c < KernelEventQueue::kClassCount; ++c)
            EXPECT_FALSE(queue.ClassEnabled(static_cast<KernelEventQueue::Class>(c)));
        EXPECT_FALSE(
            SyncKernelMessageManager::HasEnabledPreCallback(SyncKernelMessageManager::kProcessCreation));
        EXPECT_FALSE(
            SyncKernelMessageManager::HasEnabledPreCallback(SyncKernelMessageManager::kFileModified));
        EXPECT_FALSE(SyncKernelMessageManager::IsValidHandle(&queue.processRegistration));
        EXPECT_FALSE(SyncKernelMessageManager::IsValidHandle(&queue.fileRegistration));
    }
    SyncKernelMessageManager::Destroy();
}

// ---- Running processes -------------------------------------------------------------------------

ProcessInfo Info(uint64_t pid, uint64_t parent, uint64_t time) {
    ProcessInfo info;
    info.pid = pid;
    info.parentPid = parent;
    info.creationTime = time;
    info.imageName = u"p" + Unicode(std::to_string(pid)).Wide(true);
    return info;
}

TEST(OrderParentsFirstTest, ParentsComeFirstAmongEqualStartTimes) {
    struct Row {
        const char* label;
        std::vector<ProcessInfo> input;  // sorted by time, then pid
        std::vector<uint64_t> order;
    };
    const Row rows[] = {
        {"child before parent", {Info(10, 11, 5), Info(11, 1, 5)}, {11, 10}},
        {"a chain of three reversed",
         {Info(1, 0, 1), Info(20, 22, 7), Info(21, 20, 7), Info(22, 1, 7), Info(30, 1, 9)},
         {1, 22, 20, 21, 30}},
        {"other times keep their order (pid reuse)", {Info(40, 41, 3), Info(41, 1, 4)}, {40, 41}},
        {"a parent loop", {Info(50, 51, 2), Info(51, 50, 2)}, {51, 50}},
        {"own parent", {Info(60, 60, 2), Info(61, 1, 2)}, {60, 61}},
        {"siblings keep their order", {Info(70, 72, 2), Info(71, 72, 2), Info(72, 1, 2)}, {72, 70, 71}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<ProcessInfo> list = row.input;
        ASSERT_EQ(Utilities::OrderParentsFirst(&list), Status::Success);
        std::vector<uint64_t> order;
        for (const ProcessInfo& info : list) order.push_back(info.pid);
        EXPECT_EQ(order, row.order);
    }
    std::vector<ProcessInfo> empty;
    EXPECT_EQ(Utilities::OrderParentsFirst(&empty), Status::InvalidInput);
    EXPECT_EQ(Utilities::OrderParentsFirst(nullptr), Status::InvalidInput);
}

// Every running process is reported once (this one among them), parents before children.
TEST_F(KernelEventsTest, SnapshotReportsRunningProcessesParentsFirst) {
    ASSERT_EQ(Kernel::TakeProcessSnapshot(), Status::Success);
    std::vector<ProcessEvent*> events;
    std::vector<SharedHandle<Event>> held;
    SharedHandle<Event> event;
    while (Events::State().queue.TryPop(event)) {
        held.push_back(event);
        events.push_back(As<ProcessEvent>(event));
        ASSERT_NE(events.back(), nullptr);
    }
    std::map<uint32_t, size_t> position;
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]->Opcode(), 3u);
        // Every document has its time: no entry without a start (the idle pid 0) is reported.
        EXPECT_NE(events[i]->Pid(), 0u);
        EXPECT_NE(events[i]->TimestampValue(), 0u) << events[i]->Pid();
        EXPECT_TRUE(position.emplace(events[i]->Pid(), i).second) << "reported twice: " << events[i]->Pid();
    }
    ASSERT_EQ(position.count(OwnPid()), 1u);
    ProcessEvent* own = events[position[OwnPid()]];
    EXPECT_EQ(own->Ppid(), static_cast<uint32_t>(::getppid()));
    EXPECT_TRUE(own->HasProcessPath());
    EXPECT_TRUE(own->HasSha256());
    for (size_t i = 0; i < events.size(); ++i) {
        const auto parent = position.find(events[i]->Ppid());
        if (parent == position.end() || parent->second == i) continue;
        const ProcessEvent* p = events[parent->second];
        if (p->CreationTime() <= events[i]->CreationTime()) {
            EXPECT_LT(parent->second, i) << events[i]->Pid();
        }
    }
}

// ---- With the real driver program -----------------------------------------------------------

class KernelEventsDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetEventsState();
        ASSERT_TRUE(driver_.Running()) << driver_.Log();
        ASSERT_TRUE(cron_.Started());
        device_ = std::make_unique<driver::testing::Authenticated>();
        ASSERT_TRUE(device_->Ok()) << device_->Failure();
        ASSERT_EQ(CompletionPort::Start(), Status::Success);
        ASSERT_EQ(KernelEventQueue::Instance().Start(), Status::Success);
    }
    void TearDown() override {
        KernelEventQueue::Instance().Stop();
        CompletionPort::Shutdown();
        ResetEventsState();
    }

    // The next process event of the pid that the listener pushed.
    static SharedHandle<Event> WaitForProcessEvent(uint32_t pid, uint32_t opcode) {
        SharedHandle<Event> found;
        Eventually([&] {
            SharedHandle<Event> event;
            while (Events::State().queue.TryPop(event)) {
                auto* process = As<ProcessEvent>(event);
                if (process != nullptr && process->Pid() == pid && process->Opcode() == opcode) {
                    found = event;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    driver::testing::RunningDriverProgram driver_{8000};
    driver::testing::ScopedProcessCron cron_;
    std::unique_ptr<driver::testing::Authenticated> device_;
};

TEST_F(KernelEventsDriverTest, InjectedProcessBecomesProcessEvents) {
    ASSERT_EQ(Kernel::EnableProcessEvents(), Status::Success);
    ASSERT_EQ(CompletionPort::StartProcessEvents(), Status::Success);
    const uint32_t pid = 7300;
    EXPECT_EQ(driver_.Inject("create pid=" + std::to_string(pid) +
                             " ppid=1 image=" + driver::testing::RunningDriverProgram::Hex("/usr/bin/true") +
                             " cmdline=" + driver::testing::RunningDriverProgram::Hex("/usr/bin/true -x")),
              "status=0x00000000");
    // Registered while the driver waited for the verdict.
    SharedHandle<ProcessCacheEntry> entry;
    EXPECT_EQ(Cache::Lookup(pid, &entry, false), Status::Success);

    SharedHandle<Event> started = WaitForProcessEvent(pid, 1);
    ASSERT_FALSE(started.IsEmpty());
    auto* process = As<ProcessEvent>(started);
    EXPECT_EQ(process->ProcessPath(), u"/usr/bin/true");
    EXPECT_EQ(process->CommandLine(), u"/usr/bin/true -x");
    EXPECT_EQ(process->Ppid(), 1u);

    EXPECT_EQ(driver_.Inject("exit pid=" + std::to_string(pid) + " code=4"), "ok");
    SharedHandle<Event> ended = WaitForProcessEvent(pid, 2);
    ASSERT_FALSE(ended.IsEmpty());
    EXPECT_EQ(As<ProcessEvent>(ended)->Exit(), 4u);

    // Switched off, a creation is neither registered nor reported.
    ASSERT_EQ(Kernel::DisableProcessEvents(), Status::Success);
    EXPECT_EQ(driver_.Inject("create pid=" + std::to_string(pid + 1) +
                             " ppid=1 image=" + driver::testing::RunningDriverProgram::Hex("/usr/bin/true")),
              "status=0x00000000");
    EXPECT_NE(Cache::Lookup(pid + 1, &entry, false), Status::Success);
}

// A start the agent refused was reported as an ordinary start, nothing in its document
// saying it had been refused: its record was queued before the verdict was known. The record
// now waits for the verdict, and the start says it was refused (event type "start" and
// "denied", outcome "failure"); an allowed start says nothing of the kind.
constexpr uint32_t kRefusedPid = 7311;
Status RefuseOnePid(void*, SyncCallbackArgs* args, uint32_t*) {
    driver::layout::FieldReader reader(args->message);
    args->allow = reader.Get(driver::record::kWord16) == kRefusedPid ? 0 : 1;
    return Status::Success;
}

TEST_F(KernelEventsDriverTest, ARefusedStartBecomesAStartThatSaysItWasRefused) {
    ASSERT_EQ(Kernel::EnableProcessEvents(), Status::Success);
    ASSERT_EQ(CompletionPort::StartProcessEvents(), Status::Success);
    SyncPreCallback refuser;
    refuser.type = SyncKernelMessageManager::kProcessCreation;
    refuser.preCallback = RefuseOnePid;
    refuser.name = "refuser";
    SyncRegistrationHandle handle;
    ASSERT_EQ(SyncKernelMessageManager::RegisterPreCallback(refuser.type, &refuser, &handle), Status::Success);
    ASSERT_EQ(SyncKernelMessageManager::EnablePreCallback(refuser.type, &handle), Status::Success);
    const auto create = [&](uint32_t pid) {
        return driver_.Inject("create pid=" + std::to_string(pid) +
                              " ppid=1 image=" + driver::testing::RunningDriverProgram::Hex("/usr/bin/true"));
    };
    constexpr uint32_t kAllowedPid = 7310;
    EXPECT_EQ(create(kAllowedPid), "status=0x00000000");
    EXPECT_NE(create(kRefusedPid), "status=0x00000000") << "the start was not refused";

    for (const uint32_t pid : {kAllowedPid, kRefusedPid}) {
        SCOPED_TRACE(pid);
        const bool refused = pid == kRefusedPid;
        SharedHandle<Event> started = WaitForProcessEvent(pid, 1);
        ASSERT_FALSE(started.IsEmpty());
        auto* process = As<ProcessEvent>(started);
        EXPECT_EQ(process->HasStartRefused() && process->StartRefused(), refused);
        EventUpdater::UpdateProcessEvent(process);
        const EventStringList types = refused ? EventStringList{"start", "denied"} : EventStringList{"start"};
        EXPECT_EQ(process->EventTypeKordex(), types);
        EXPECT_EQ(process->EventAction(), "start");
        EXPECT_EQ(process->HasEventOutcome(), refused);
        if (refused) {
            EXPECT_EQ(process->EventOutcome(), "failure");
        }
    }
    EXPECT_EQ(SyncKernelMessageManager::UnregisterPreCallback(refuser.type, &handle), Status::Success);
}

// An agent that starts while the driver reports (its listener waits for the running
// processes to be reported) once lost what passed its queue's 1,024 places. The records now
// wait: the agent takes notifications only as fast as it has room, the driver keeps the rest
// (sending no more than the agent granted room for), and a question the driver asks meanwhile
// is still read and answered at once instead of waiting behind them in the port. Once the
// listener runs, every record becomes its event.
TEST_F(KernelEventsDriverTest, AStartUpBacklogWaitsWithTheDriverAndQuestionsStillGoThrough) {
    KernelEventQueue& queue = KernelEventQueue::Instance();
    queue.Stop();
    ASSERT_EQ(queue.Open(), Status::Success);  // no listener yet
    // More exits than the kernel-event queue, the consumers and the async queue hold together.
    constexpr uint32_t kExits = 2600;
    constexpr uint32_t kFirstPid = 20000;
    // The driver knows the processes, made while it asks nothing about them.
    const auto processEvents = [](driver::KernelCommandCode code) {
        return CompletionPort::SendKernelCommand(static_cast<uint32_t>(code));
    };
    ASSERT_EQ(processEvents(driver::KernelCommandCode::ProcessEventsOff), Status::Success);
    for (uint32_t i = 0; i < kExits; ++i) {
        ASSERT_EQ(driver_.Inject("create pid=" + std::to_string(kFirstPid + i) + " ppid=1"), "status=0x00000000");
    }
    ASSERT_EQ(processEvents(driver::KernelCommandCode::ProcessEventsOn), Status::Success);
    ASSERT_EQ(Kernel::EnableProcessEvents(), Status::Success);
    const uint64_t heldBefore = queue.HeldBack();
    const uint64_t stoppedBefore = queue.DroppedStopped();
    for (uint32_t i = 0; i < kExits; ++i) {
        ASSERT_EQ(driver_.Inject("exit pid=" + std::to_string(kFirstPid + i) + " code=0"), "ok");
    }
    ASSERT_TRUE(Eventually([&] { return queue.Size() == KernelEventQueue::kNotificationLimit; }));

    // A process start: registered while the driver waited, so its question was read.
    const uint32_t started = kFirstPid + kExits;
    EXPECT_EQ(driver_.Inject("create pid=" + std::to_string(started) + " ppid=1 image=" +
                             driver::testing::RunningDriverProgram::Hex("/usr/bin/true")),
              "status=0x00000000");
    SharedHandle<ProcessCacheEntry> entry;
    EXPECT_EQ(Cache::Lookup(started, &entry, false), Status::Success);

    ASSERT_EQ(queue.StartListener(), Status::Success);
    std::vector<bool> ended(kExits, false);
    uint32_t endedCount = 0;
    bool start = false;
    EXPECT_TRUE(Eventually([&] {
        SharedHandle<Event> event;
        while (Events::State().queue.TryPop(event)) {
            auto* process = As<ProcessEvent>(event);
            if (process == nullptr) continue;
            if (process->Opcode() == 1 && process->Pid() == started) start = true;
            const uint32_t index = process->Pid() - kFirstPid;
            if (process->Opcode() == 2 && index < kExits && !ended[index]) {
                ended[index] = true;
                ++endedCount;
            }
        }
        return endedCount == kExits && start;
    }, std::chrono::seconds(60)));
    EXPECT_EQ(endedCount, kExits);
    EXPECT_TRUE(start);
    EXPECT_GT(queue.HeldBack(), heldBefore);
    EXPECT_EQ(queue.DroppedStopped(), stoppedBefore);
    EXPECT_EQ(driver_.Log().find("records are being dropped"), std::string::npos) << driver_.Log();
}

}  // namespace
}  // namespace gardelin
