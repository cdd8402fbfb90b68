// Metadata and metrics: the thread list, disks and CPU/memory parts of the metrics document,
// the OS description from os-release, and the plugin end to end (SendOffSchedule -> both
// documents at the document-store peer, a request during a send causing exactly one more
// pair, the last metrics kept for the check-in).
#include "foundation/testing/Files.h"
#include "outputs/Metadata.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "datamodel/DataStreamDefaults.h"
#include "datamodel/DocumentContext.h"
#include "foundation/ThreadRegistry.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "outputs/BrindlebaseComms.h"
#include "outputs/PerformanceMonitor.h"
#include "outputs/tests/DocumentOutputTestSupport.h"
#include "outputs/tests/DocumentStoreTestSupport.h"
#include "platform/HostFacts.h"
#include "platform/Paths.h"
#include "tests/peers/DocumentStorePeer.h"

namespace gardelin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

SharedHandle<ThreadStats> Row(const std::string& name, int64_t start, int64_t end, int64_t kernel, int64_t user) {
    auto row = MakeShared<ThreadStats>();
    row->name = name;
    row->startTime.seconds = start;
    row->startTime.nanoseconds = 900000000;  // ignored: whole seconds only
    row->endTime.seconds = end;
    row->kernelTime.seconds = kernel;
    row->userTime.seconds = user;
    return row;
}

TEST(MetadataMetricsTest, ThreadsOlderThanFiveSecondsCarryTheirCpuMean) {
    const int64_t now = 1'800'000'000;
    ThreadsSnapshot snapshot;
    snapshot.threads = {
        Row("young", now - 3, 0, 1, 1),
        Row("exactly-five", now - 5, 0, 1, 1),
        Row("running", now - 10, 0, 1, 1),
        Row("ended", now - 100, now - 80, 2, 3),
    };
    Map metrics;
    ASSERT_EQ(Metadata::AppendThreads(snapshot, TimeSpec{now, 0}, &metrics), Status::Success);

    struct Expected {
        const char* name;
        bool hasCpu;
        double mean;
    };
    const std::vector<Expected> expected = {
        {"young", false, 0}, {"exactly-five", false, 0}, {"running", true, 20.0}, {"ended", true, 25.0}};
    size_t size = 0;
    ASSERT_EQ(metrics.GetVectorSize("threads", &size), Status::Success);
    ASSERT_EQ(size, expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        Map thread;
        ASSERT_EQ(metrics.GetMapAt("threads", i, &thread), Status::Success);
        std::string name;
        EXPECT_EQ(thread.GetString("name", &name), Status::Success);
        EXPECT_EQ(name, expected[i].name);
        Map cpu;
        EXPECT_EQ(thread.HasKey("cpu"), expected[i].hasCpu) << name;
        if (expected[i].hasCpu) {
            ASSERT_EQ(thread.GetMap("cpu", &cpu), Status::Success);
            double mean = 0;
            EXPECT_EQ(cpu.GetDouble("mean", &mean), Status::Success);
            EXPECT_DOUBLE_EQ(mean, expected[i].mean) << name;
        }
    }
}

TEST(MetadataMetricsTest, TheAgentsDriveIsTheLongestMountHoldingItsExecutable) {
    std::vector<VolumeInfo> volumes(4);  // mount, device, fstype, free, -, total
    volumes[0] = {"/", "/dev/sda1", "ext4", 100, 0, 1000};
    volumes[1] = {"/opt", "/dev/sdb1", "xfs", 200, 0, 2000};
    volumes[2] = {"/opt/Corvane", "server:/export", "nfs", 300, 0, 3000};
    volumes[3] = {"/opt/Corvane2", "/dev/sdc1", "ext4", 400, 0, 4000};

    struct Case {
        std::string executable;
        std::string drive;  // empty: none
    };
    const std::vector<Case> cases = {
        {"/opt/Corvane/Gardelin/corvane-gardelin", "/opt/Corvane"},
        {"/opt/Corvane2-other/x", "/opt"},  // a name that only starts like a mount is not in it
        {"/usr/bin/corvane-gardelin", "/"},
        {"", ""},
    };
    for (const Case& test : cases) {
        Map metrics;
        ASSERT_EQ(Metadata::AppendDisks(volumes, test.executable, &metrics), Status::Success);
        size_t size = 0;
        ASSERT_EQ(metrics.GetVectorSize("disks", &size), Status::Success);
        ASSERT_EQ(size, volumes.size());
        for (size_t i = 0; i < size; ++i) {
            Map disk;
            ASSERT_EQ(metrics.GetMapAt("disks", i, &disk), Status::Success);
            std::string mount;
            std::string device;
            std::string fstype;
            uint64_t total = 0;
            uint64_t free = 0;
            bool drive = true;
            EXPECT_EQ(disk.GetString("mount", &mount), Status::Success);
            EXPECT_EQ(disk.GetString("device", &device), Status::Success);
            EXPECT_EQ(disk.GetString("fstype", &fstype), Status::Success);
            EXPECT_EQ(disk.GetU64("total", &total), Status::Success);
            EXPECT_EQ(disk.GetU64("free", &free), Status::Success);
            EXPECT_EQ(disk.GetBool("gardelin_drive", &drive), Status::Success);
            EXPECT_EQ(mount, volumes[i].mountPath);
            EXPECT_EQ(device, volumes[i].devicePath);
            EXPECT_EQ(fstype, volumes[i].fileSystemName);
            EXPECT_EQ(total, volumes[i].totalBytes);
            EXPECT_EQ(free, volumes[i].freeBytes);
            EXPECT_EQ(drive, mount == test.drive) << test.executable << " " << mount;
        }
    }
}

TEST(MetadataMetricsTest, CpuAndMemoryAreEmptyMapsBeforeTheFirstSampleThenFilled) {
    Perfmon monitor;
    Map document;
    ASSERT_EQ(Metadata::BuildMetricsDocument(monitor, &document), Status::Success);
    Map gardelinCpu;
    Map privateBytes;
    ASSERT_EQ(Map::GetMapByPath(document, "Gardelin.metrics.cpu.gardelin", &gardelinCpu), Status::Success);
    ASSERT_EQ(Map::GetMapByPath(document, "Gardelin.metrics.memory.gardelin.private", &privateBytes), Status::Success);
    EXPECT_TRUE(gardelinCpu.IsEmpty());
    EXPECT_TRUE(privateBytes.IsEmpty());
    Map metrics;
    ASSERT_EQ(Map::GetMapByPath(document, "Gardelin.metrics", &metrics), Status::Success);
    EXPECT_TRUE(metrics.HasKey("uptime"));
    EXPECT_TRUE(metrics.HasKey("threads"));
    EXPECT_TRUE(metrics.HasKey("disks"));
    std::string id;
    EXPECT_EQ(Map::GetStringByPath(document, "event.id", &id), Status::Success);
    EXPECT_EQ(id.size(), 24u);

    monitor.SetSamplingPeriodForTesting(50);
    ASSERT_EQ(monitor.Start(), Status::Success);
    ASSERT_TRUE(testing::Eventually([&] { return monitor.IsQueriable(); }, 20000ms));
    Map filled;
    ASSERT_EQ(Metadata::BuildMetricsDocument(monitor, &filled), Status::Success);
    monitor.Reset();
    Map histogram;
    ASSERT_EQ(Map::GetMapByPath(filled, "Gardelin.metrics.cpu.gardelin.histogram", &histogram), Status::Success);
    size_t counts = 0;
    size_t values = 0;
    ASSERT_EQ(histogram.GetVectorSize("counts", &counts), Status::Success);
    ASSERT_EQ(histogram.GetVectorSize("values", &values), Status::Success);
    ASSERT_EQ(counts, 20u);
    ASSERT_EQ(values, 20u);
    uint64_t samples = 0;
    for (size_t band = 0; band < 20; ++band) {
        uint64_t value = 0;
        uint64_t count = 0;
        EXPECT_EQ(histogram.GetU64At("values", band, &value), Status::Success);
        EXPECT_EQ(value, (band + 1) * 5);
        EXPECT_EQ(histogram.GetU64At("counts", band, &count), Status::Success);
        samples += count;
    }
    EXPECT_GE(samples, 1u);
    uint64_t latest = 0;
    Map filledPrivate;
    ASSERT_EQ(Map::GetMapByPath(filled, "Gardelin.metrics.memory.gardelin.private", &filledPrivate), Status::Success);
    EXPECT_EQ(filledPrivate.GetU64("latest", &latest), Status::Success);
    EXPECT_GT(latest, 0u);
    double mean = -1;
    Map filledCpu;
    ASSERT_EQ(Map::GetMapByPath(filled, "Gardelin.metrics.cpu.gardelin", &filledCpu), Status::Success);
    EXPECT_EQ(filledCpu.GetDouble("mean", &mean), Status::Success);
    EXPECT_GE(mean, 0.0);
}

// A value the build cannot write into the document fails the build, so the thread never
// sends a partial document.
TEST(MetadataMetricsTest, ABuildThatCannotWriteItsValuesFails) {
    struct Case {
        const char* key;  // a member of the new document that is not a map
        bool metadataFails;
        bool metricsFails;
    };
    const Case cases[] = {{"Gardelin", true, true}, {"event", true, true}, {"unrelated", false, false}};
    Perfmon monitor;
    for (const Case& test : cases) {
        Map metadata;
        Map metrics;
        ASSERT_EQ(metadata.SetString(test.key, "not a map"), Status::Success);
        ASSERT_EQ(metrics.SetString(test.key, "not a map"), Status::Success);
        EXPECT_EQ(Metadata::BuildMetadataDocument(&metadata) != Status::Success, test.metadataFails) << test.key;
        EXPECT_EQ(Metadata::BuildMetricsDocument(monitor, &metrics) != Status::Success, test.metricsFails) << test.key;
    }
}

// The OS description under a private root's os-release.
class DescribeOsTest : public ::testing::Test {
protected:
    void SetUp() override { Platform::SetRoot(dir_.Path()); }
    void TearDown() override { Platform::SetRoot(""); }

    void WriteOsRelease(const std::string& text) {
        testing::WriteFile(dir_.Path() + "/etc/os-release", text, {.makeDirectories = true});
    }

    testing::TempDir dir_{"describeos"};
};

TEST_F(DescribeOsTest, VariantAndVersionComeFromOsReleaseAndTheKernelNumber) {
    struct Case {
        std::string osRelease;
        std::string variant;
        std::string version;
    };
    const std::vector<Case> cases = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n",
         "Debian GNU/Linux 12 (bookworm)", "12 (6.1.0)"},
        {"NAME=Arch\nPRETTY_NAME='Arch Linux'\n", "Arch Linux", "6.1.0"},
        {"NAME=\"Alpine Linux\"\nVERSION_ID=3.19.1\n", "Alpine Linux", "3.19.1 (6.1.0)"},
        {"# nothing the agent reads\n", "Linux", "6.1.0"},
    };
    OsVersion version;
    version.major = 6;
    version.minor = 1;
    version.build = 0;
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    for (const Case& test : cases) {
        WriteOsRelease(test.osRelease);
        SystemInfo::OsDescription description;
        SystemInfo::DescribeOs(version, &description);
        EXPECT_EQ(description.variant, test.variant) << test.osRelease;
        EXPECT_EQ(description.version, test.version) << test.osRelease;
        EXPECT_EQ(description.kernel, names.release);
    }

    // No os-release at all: the kernel still describes the system.
    fs::remove(dir_.Path() + "/etc/os-release");
    SystemInfo::OsDescription description;
    SystemInfo::DescribeOs(version, &description);
    EXPECT_EQ(description.variant, "Linux");
    EXPECT_EQ(description.version, "6.1.0");
}

// The plugin end to end against the document-store peer.
class MetadataPluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        DocumentContext::ResetForTesting();
        std::map<int32_t, std::string> types;
        std::map<int32_t, std::string> datasets;
        std::map<int32_t, std::string> namespaces;
        for (const Kordex::DataStreamDefault& stream : Kordex::kDataStreamDefaults) {
            types[stream.kind] = stream.type;
            datasets[stream.kind] = stream.dataset;
            namespaces[stream.kind] = Kordex::kDefaultDataStreamNamespace;
        }
        DocumentContext::SetDataStreams(types, datasets, namespaces);
        DocumentContext::SetAppliedPolicy("policy-id", "policy-name", "success", "7", "3");
        ASSERT_TRUE(peer_.Start());
        testing::StartOutputPlugins(dir_.Path());
        Map response;
        ASSERT_EQ(BrindlebaseComms::OnConfig(testing::OutputSettings({peer_.Url(0)}), nullptr, &response),
                  Status::Success);
        ASSERT_EQ(Metadata::PluginInit(nullptr, ""), Status::Success);
    }

    void TearDown() override {
        Metadata::SetSendHookForTesting(nullptr);
        Metadata::SetDocumentHookForTesting(nullptr);
        Metadata::PluginShutdown();
        testing::StopOutputPlugins();
        DocumentContext::ResetForTesting();
    }

    // The documents of a dataset the store holds.
    std::vector<Map> Stored(const std::string& dataset) {
        std::vector<Map> documents;
        for (const auto& stored : peer_.Documents()) {
            Map document;
            std::string name;
            if (document.FromJson(stored.source) != Status::Success) continue;
            if (Map::GetStringByPath(document, "data_stream.dataset", &name) == Status::Success && name == dataset) {
                documents.push_back(std::move(document));
            }
        }
        return documents;
    }

    bool PairsStored(size_t pairs) {
        return testing::Eventually(
            [&] { return Stored("gardelin.metadata").size() >= pairs && Stored("gardelin.metrics").size() >= pairs; },
            20000ms);
    }

    testing::TempDir dir_{"metadata"};
    testing::DocumentStorePeer peer_{testing::PeerOptions(1)};
};

TEST_F(MetadataPluginTest, OffScheduleRequestSendsMetadataAndMetricsToTheStore) {
    Map last;
    MetadataThread::GetLastMetrics(&last);
    const uint64_t before = Metadata::SendCount();
    EXPECT_FALSE(DocumentContext::GetHostName().empty());
    EXPECT_EQ(DocumentContext::GetOsFamily(), "linux");
    EXPECT_EQ(DocumentContext::GetProcessId(), static_cast<int32_t>(::getpid()));

    Metadata::SendOffSchedule();
    ASSERT_TRUE(PairsStored(1));
    // The count moves once the last metrics are kept, just after the documents were queued.
    ASSERT_TRUE(testing::Eventually([&] { return Metadata::SendCount() >= before + 1; }));

    const std::vector<Map> metadataDocuments = Stored("gardelin.metadata");
    const Map& metadata = metadataDocuments.front();
    std::string text;
    EXPECT_EQ(Map::GetStringByPath(metadata, "Gardelin.status", &text), Status::Success);
    EXPECT_EQ(text, "enrolled");
    EXPECT_EQ(Map::GetStringByPath(metadata, "Gardelin.policy.applied.id", &text), Status::Success);
    EXPECT_EQ(text, "policy-id");
    EXPECT_EQ(Map::GetStringByPath(metadata, "host.hostname", &text), Status::Success);
    EXPECT_EQ(text, DocumentContext::GetHostName());
    EXPECT_EQ(Map::GetStringByPath(metadata, "host.os.family", &text), Status::Success);
    EXPECT_EQ(text, "linux");
    // The system names itself (never "Windows" beside family "linux").
    Platform::OsRelease release;
    const std::string osName = Platform::ReadOsRelease(&release) && !release.name.empty() ? release.name : "Linux";
    EXPECT_EQ(Map::GetStringByPath(metadata, "host.os.name", &text), Status::Success);
    EXPECT_EQ(text, osName);
    std::string timestamp;
    std::string created;
    EXPECT_EQ(Map::GetStringByPath(metadata, "@timestamp", &timestamp), Status::Success);
    EXPECT_EQ(Map::GetStringByPath(metadata, "event.created", &created), Status::Success);
    EXPECT_EQ(timestamp, created);

    // The check-in reads the metrics document that was sent.
    const std::vector<Map> metricsDocuments = Stored("gardelin.metrics");
    const Map& metrics = metricsDocuments.front();
    MetadataThread::GetLastMetrics(&last);
    std::string sentId;
    std::string keptId;
    EXPECT_EQ(Map::GetStringByPath(metrics, "event.id", &sentId), Status::Success);
    EXPECT_EQ(Map::GetStringByPath(last, "event.id", &keptId), Status::Success);
    EXPECT_EQ(sentId, keptId);
    // The metadata thread itself is one of the threads listed; exactly one disk is the agent's
    // when a volume holds the executable.
    Map thread;
    bool listed = false;
    size_t threads = 0;
    ASSERT_EQ(Map::GetMapByPath(last, "Gardelin.metrics", &thread), Status::Success);
    ASSERT_EQ(thread.GetVectorSize("threads", &threads), Status::Success);
    for (size_t i = 0; i < threads; ++i) {
        Map row;
        std::string name;
        if (thread.GetMapAt("threads", i, &row) == Status::Success && row.GetString("name", &name) == Status::Success &&
            name == "MetadataThread") {
            listed = true;
        }
    }
    EXPECT_TRUE(listed);
    size_t disks = 0;
    size_t agentDrives = 0;
    ASSERT_EQ(thread.GetVectorSize("disks", &disks), Status::Success);
    const std::string executable = fs::read_symlink("/proc/self/exe").string();
    for (size_t i = 0; i < disks; ++i) {
        Map disk;
        bool drive = false;
        std::string mount;
        ASSERT_EQ(thread.GetMapAt("disks", i, &disk), Status::Success);
        if (disk.GetBool("gardelin_drive", &drive) == Status::Success && drive) {
            ++agentDrives;
            ASSERT_EQ(disk.GetString("mount", &mount), Status::Success);
            EXPECT_EQ(executable.rfind(mount, 0), 0u) << mount;
        }
    }
    EXPECT_LE(agentDrives, 1u);
}

void SpoilDocument(Map* document) {
    (void)document->SetString("Gardelin", "not a map");  // checked by the build's failure
}

// A document whose build failed was sent with whatever had been built. Now neither goes
// out, the failure is logged, and the check-in keeps the last metrics that were sent.
TEST_F(MetadataPluginTest, DocumentsWhoseBuildFailedAreNotSent) {
    Map kept;
    MetadataThread::GetLastMetrics(&kept);
    testing::LogCapture log;
    Metadata::SetDocumentHookForTesting(&SpoilDocument);
    const uint64_t before = Metadata::SendCount();
    Metadata::SendOffSchedule();
    ASSERT_TRUE(testing::Eventually([&] { return Metadata::SendCount() == before + 1; }, 20000ms));
    EXPECT_TRUE(log.Contains("The metadata document could not be built"));
    EXPECT_TRUE(log.Contains("The metrics document could not be built"));
    Map last;
    MetadataThread::GetLastMetrics(&last);
    EXPECT_EQ(last.ToJsonString(), kept.ToJsonString());

    // Documents reach the store in the order they were sent: once the next pair is there,
    // anything of the failed pass would be too.
    Metadata::SetDocumentHookForTesting(nullptr);
    Metadata::SendOffSchedule();
    ASSERT_TRUE(PairsStored(1));
    EXPECT_EQ(Stored("gardelin.metadata").size(), 1u);
    EXPECT_EQ(Stored("gardelin.metrics").size(), 1u);
    for (const Map& document : Stored("gardelin.metadata")) {
        std::string status;
        EXPECT_EQ(Map::GetStringByPath(document, "Gardelin.status", &status), Status::Success);
    }
}

std::atomic<bool> g_inSend{false};
std::atomic<bool> g_release{false};

void HoldSend() {
    g_inSend = true;
    (void)testing::Eventually([] { return g_release.load(); }, 20000ms);
}

TEST_F(MetadataPluginTest, RequestsDuringASendCauseExactlyOneMoreSend) {
    g_inSend = false;
    g_release = false;
    Metadata::SetSendHookForTesting(&HoldSend);
    const uint64_t before = Metadata::SendCount();
    Metadata::SendOffSchedule();
    ASSERT_TRUE(testing::Eventually([] { return g_inSend.load(); }, 20000ms));
    g_inSend = false;
    Metadata::SendOffSchedule();
    Metadata::SendOffSchedule();
    g_release = true;
    ASSERT_TRUE(testing::Eventually([&] { return Metadata::SendCount() == before + 2; }, 20000ms));
    EXPECT_TRUE(testing::StaysFalse([&] { return Metadata::SendCount() > before + 2; }, 300ms));
    ASSERT_TRUE(PairsStored(2));
    EXPECT_TRUE(testing::StaysFalse([&] { return Stored("gardelin.metadata").size() > 2; }, 300ms));
    EXPECT_EQ(Stored("gardelin.metrics").size(), 2u);
}

}  // namespace
}  // namespace gardelin
