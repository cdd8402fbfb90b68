// The agent's own trace session, "CorvaneUserLogger", its consumer thread and DNS events.
//
// StartSession starts the session (stopping a stale one of the same name first), enables
// the DNS client provider when DNS events are collected (and, before Windows 6.2, the two
// older DNS providers), and every configured provider (EtwProviders.h) when mask bit 0x800
// is set. EtwConsumerThread reads the session and hands each record to OnEventRecord, which
// sends DNS records to the DNS parsers, ignores the session's header records and gives
// every other record to ETW::ParseProviderEvent. DNS lookups become DnsEvent records
// (type 1) pushed into the events queue.
//
// DNS providers (level 5, all-keywords 0, the SID property):
//   {1C95126E-7EEA-49A9-A3FE-A378B03DDB4D} DNS_RESPONSE_EVENTS, any-keywords 0x80003FFF00000000
//   {609151DD-04F5-4DA7-974C-FC6947EAA323} DNS_DLL_EVENTS, before 6.2, any-keywords all ones
//   {047A1FF9-F05F-92FF-E8CC-94FC2AD7DCE4} DNS_DLL_EVENTS_2, as the row above
//
// Threads: start and stop come from the events plugin under its events lock; the consumer
// thread runs OnEventRecord for one record at a time.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Status.h"
#include "platform/Guid.h"
#include "platform/TraceSession.h"

namespace gardelin {

namespace ETW {

inline constexpr char16_t kSessionName[] = u"CorvaneUserLogger";
inline constexpr Guid kDnsClientProvider{0x1C95126E, 0x7EEA, 0x49A9, {0xA3, 0xFE, 0xA3, 0x78, 0xB0, 0x3D, 0xDB, 0x4D}};
inline constexpr Guid kDnsApiProvider{0x609151DD, 0x04F5, 0x4DA7, {0x97, 0x4C, 0xFC, 0x69, 0x47, 0xEA, 0xA3, 0x23}};
inline constexpr Guid kDnsApiProvider2{0x047A1FF9, 0xF05F, 0x92FF, {0xE8, 0xCC, 0x94, 0xFC, 0x2A, 0xD7, 0xDC, 0xE4}};

// Windows 6.2 or later, decided once per process (ResetVersionForTesting forgets it).
bool IsWindows8OrLater();
void ResetVersionForTesting();

// Starts the session for the mask: its handle (0 when it does not run). *started tells
// whether a provider was enabled; *message is "Failed to start DNS events. " when enabling
// a provider failed (the session is then stopped and 0 returned).
Platform::Trace::SessionHandle StartSession(uint32_t collectMask, bool* started, std::string* message);
Status StopSession(Platform::Trace::SessionHandle session);
// Stops the named session if one runs; always 0 (failures are logged).
Status StopLogger(Platform::Trace::SessionHandle session, const std::u16string& name);

// The consumer thread's procedure: opens the session by name and processes it until the
// session stops. The argument, when not null, is a std::atomic<Platform::Trace::ConsumerHandle>
// where the consumer's handle is published while it processes, so that a stop that cannot
// wait any longer may close it; whoever takes the handle out of it closes it.
uint32_t EtwConsumerThread(void* unused);

void OnEventRecord(const Platform::Trace::EventRecord* record);
Status GetEventInformation(const Platform::Trace::EventRecord& record, Platform::Trace::TraceEventInfo* out);
Status ParseDnsClientEvent(const Platform::Trace::EventRecord& record, const Platform::Trace::TraceEventInfo& info);
Status ParseDnsApiEvent(const Platform::Trace::EventRecord& record, const Platform::Trace::TraceEventInfo& info);

}  // namespace ETW

}  // namespace gardelin
