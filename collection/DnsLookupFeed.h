// The machine's own writer of the DNS client provider's lookups: every DNS response a process
// of this machine receives becomes a completed-lookup record (id 3008) of the DNS client
// provider, written into the trace sessions under the asking process's id, so that the
// agent's session turns it into a DnsEvent as it does any lookup of that provider.
//
// The responses come from the platform's DnsCapture (eBPF programs on a cgroup v2 directory),
// which hands on only the answer to a question the socket asked, once; nothing in the path of
// a lookup changes. Each is parsed by bound (platform/DnsMessage.h): a response that is cut,
// malformed or no answer to a question is dropped with a debug line. The record carries the
// first question's name and type, the options 0, the status (9000 plus the response code
// for an error; else 0 when the answer section holds records (of the type asked, or others
// with a text), 9501 for no records) and the answers' texts each followed by ";" (addresses,
// and the names a CNAME, DNAME, NS or PTR record gives).
//
// Each process has a budget of DnsCapture::kBudgetPerSecond lookups a second, kept by the
// capture in the kernel: beyond it its lookups are counted there and never reach the agent,
// and each burst is told ("Process N is over its budget ...", then once a minute while it
// lasts, and at its end: DnsBudgetBursts). All the processes of one user together have a
// budget of DnsCapture::kUserBudgetPerSecond, told the same way ("User N is over its budget
// ..."). A lookup whose record would pass the trace record's
// limit (its answers' texts, some 280 long names) is not written: such drops are counted and
// told per burst ("DNS lookups too large for a trace record ...").
//
// The capture runs on the cgroup CgroupSetting names: the one set by SetCgroup, else the
// environment's CORVANE_DNS_CGROUP, else, when the agent runs on the machine's own root, the
// root of the machine's cgroup v2 mount (Platform::FindCgroup2Mount: /sys/fs/cgroup on a stock
// Debian 12, /sys/fs/cgroup/unified on a hybrid host); under a private root (tests, make run)
// nothing unless named. "none" captures nothing: the provider is then fed only by writers
// inside this process, and the DNS class answers "disabled" (the reason told once).
//
// Responses dropped by the capture (its ring buffer full) are counted and told per burst as
// "DNS capture ring buffer full: ..." lines.
//
// Threads: Start and Stop from the event-source switch (under the events lock); the records
// are written, and the bursts told, on the capture's reader thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "foundation/Status.h"
#include "platform/DnsCapture.h"
#include "platform/DnsMessage.h"

namespace gardelin::DnsLookupFeed {

inline constexpr char kNoCapture[] = "none";
inline constexpr uint16_t kLookupEventId = 3008;

// The cgroup directory the capture attaches to, or kNoCapture.
std::string CgroupSetting();
// Replaces the environment's setting for this process (tests); empty restores it.
void SetCgroup(const std::string& path);

// Starts the capture on the setting's cgroup: 0 (also for kNoCapture, which starts nothing and
// tells why once, an info line);
// -113 (EventCreateFailed) with the one line naming what is missing in *missing when it cannot
// start.
Status Start(std::string* missing);
void Stop();
bool Capturing();

// What the capture's reader does with each response (WriteLookup, and the lines of what it
// drops); public for the tests, which feed responses without a capture.
void HandleResponse(const Platform::DnsCapture::Response& response);

// The payload of the lookup record for one response (the provider's property order:
// QueryName, QueryType, QueryStatus, QueryOptions, QueryResults); false for a message that
// is no response or asks no question.
bool BuildLookup(const Platform::Dns::Message& response, std::vector<uint8_t>* payload);

enum class WriteResult { kWritten, kNoResponse, kTooLarge };
// Writes the lookup record of one captured response's bytes (`stream`: a TCP segment with
// its length prefix) for the asking process: kWritten; kNoResponse, with the reason in
// *error, when the bytes are no DNS response; kTooLarge when its record would not fit a trace
// record (nothing is written).
WriteResult WriteLookup(uint32_t pid, std::span<const uint8_t> bytes, bool stream, std::string* error);

}  // namespace gardelin::DnsLookupFeed
