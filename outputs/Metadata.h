// Metadata: the plugin "metadata" and its thread "MetadataThread", which send the metadata
// document (the agent is enrolled, which policy it applies) and the metrics document (uptime,
// CPU and memory of the agent's process, its threads, the machine's disks) once a day and
// whenever the policy changes, and keep the host facts of the document context (host name,
// addresses, operating system) fresh.
//
// Lifecycle: PluginInit stores the agent's process id and start tick in the document context,
// refreshes the host facts, starts the performance monitor and the thread; PluginShutdown
// sets the trigger, joins the thread and stops the monitor. The thread waits on its trigger
// for the period: SendOffSchedule notifies it (a notification arriving during a send stays
// pending and causes exactly one more send), shutdown ends it. The first pair of documents
// goes out on the first off-schedule request, not at plugin start.
//
// On this system the operating system is the Linux host itself: family "linux", the variant
// from os-release (PRETTY_NAME, else NAME), the version from its VERSION_ID and the kernel
// number, the kernel text from uname.
//
// Threads: SendOffSchedule runs on the caller's thread and only notifies; GetLastMetrics runs
// on the check-in threads and takes the metrics lock, which the thread takes to replace its
// copy after every send. PluginInit and PluginShutdown run on the core thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datamodel/Map.h"
#include "foundation/Status.h"
#include "foundation/SystemInformation.h"
#include "foundation/ThreadRegistry.h"
#include "foundation/Time.h"
#include "foundation/Volume.h"

namespace gardelin {

class Perfmon;
struct PluginContext;

namespace Metadata {

inline constexpr uint32_t kPeriodSeconds = 86400;
// A thread must have existed longer than this for its CPU use to be reported.
inline constexpr int64_t kThreadCpuMinimumSeconds = 5;

// The plugin's name, "metadata".
const char* PluginName();
// -2 (InvalidParameter) for null load arguments (after running the shutdown). A thread start
// failure runs the shutdown and is returned; a monitor that cannot start is logged and
// start-up goes on.
Status PluginInit(PluginContext* context, const char* arguments);
void PluginShutdown();

// Logs "Sending off-schedule metadata message" and wakes the metadata thread so that a
// pair of documents goes out now rather than at its period.
void SendOffSchedule();

// Host name, addresses and OS description into the document context.
void RefreshHostFacts();

// The documents as the thread builds them. A fact that cannot be read (the volumes, the
// threads, the system's uptime, the monitor's statistics before its first sample) is logged
// at trace level and left out; a value that cannot be written into the document fails the
// build (logged where it failed), and the thread does not send a document whose build failed.
Status BuildMetadataDocument(Map* document);
Status BuildMetricsDocument(const Perfmon& monitor, Map* document);

// "threads" of the metrics: one Map per snapshot row, "name" and, for a thread older than
// kThreadCpuMinimumSeconds (whole seconds, up to its end or `now`), "cpu"."mean" = kernel +
// user CPU seconds over its lifetime x 100.
Status AppendThreads(const ThreadsSnapshot& snapshot, const TimeSpec& now, Map* metrics);

// "disks" of the metrics: one Map per volume; "gardelin_drive" is true on the volumes whose
// mount path is the longest mount prefix of the executable path.
Status AppendDisks(const std::vector<VolumeInfo>& volumes, const std::string& executablePath, Map* metrics);

// Pairs of documents the thread has sent since the process started (tests wait on it).
uint64_t SendCount();

// Tests: a routine the thread runs at the start of every send (null: none).
using SendHook = void (*)();
void SetSendHookForTesting(SendHook hook);
// Tests: a routine the thread runs on each new document before building it (null: none).
using DocumentHook = void (*)(Map* document);
void SetDocumentHookForTesting(DocumentHook hook);

}  // namespace Metadata

namespace SystemInfo {

// The operating system as the documents describe it.
struct OsDescription {
    std::string variant;  // "Debian GNU/Linux 12 (bookworm)"
    std::string version;  // "12 (6.1.0)": VERSION_ID and the kernel number, or the number
    std::string kernel;   // uname's release, "6.1.0-13-amd64"; the version text without it
    std::string name;     // os-release NAME, "Debian GNU/Linux"; empty when it names none
};

// Describes the version facts with the os-release file under the root, and logs the
// "System Information Details" lines.
void DescribeOs(const OsVersion& version, OsDescription* out);

}  // namespace SystemInfo

class MetadataThread {
public:
    // Clears the output and copies the last metrics document sent into it (empty until the
    // first send). Safe from any thread; nothing for a null output.
    static void GetLastMetrics(Map* output);
};

}  // namespace gardelin
