// The agent's side of the driver's communication port: connects, receives every record on
// a pool of port threads, hands each to the subscribers of its type through a bounded
// queue, routes the driver's questions to the synchronous-message manager or answers them
// at once with the default reply, sends the replies and the commands (event-class
// switches, the boot-record check, process trust).
//
// One process-wide instance, empty until Start. Threads: Start and Shutdown are called one
// at a time (by the kernel plugin under its lock); everything else from any thread.
// Subscriber callbacks run on the async consumer threads, several at once.
#pragma once

#include <cstdint>
#include <span>

#include "driver/wire/KernelMessage.h"
#include "foundation/Status.h"

namespace gardelin {

// A subscription to driver records of one type (0xFFFFFFFF: every type).
using KernelMessageCallback = void (*)(std::span<const uint8_t> message, void* context);
struct KernelSubscriber {
    uint32_t type = 0;
    KernelMessageCallback callback = nullptr;
    void* context = nullptr;
};

// The trust categories sent with command 62 and in process-creation replies.
struct TrustCategory {
    uint32_t flag;
    int32_t documentKind;
    const char* category;
};
inline constexpr TrustCategory kTrustCategories[] = {
    {8, 2, "file"}, {16, 6, "registry"}, {32, 4, "network"}, {64, 3, "library"}};

// A reply to one synchronous question: the message id and what goes beside the verdict.
// Owned by whoever sends it; a sender (SendDefaultReply included) frees it whether the send
// succeeds or not.
struct KernelReply;

namespace CompletionPort {

// Connects (the driver must run and this process hold an authenticated device handle) and
// starts the threads: 0, or the failing step's status (-5 (ExternalFailure) when the port
// cannot be connected) with everything undone. Only while stopped: -35 (AlreadyRunning) until
// Shutdown has run, also after the link went down.
Status Start();
// Stops the threads, answers what is still held, closes the port. Safe when stopped.
void Shutdown();
// The crash path: cancels the port and forgets it, nothing else; the receive threads see
// the link go down.
void CloseHandles();
// Started, and the link to the driver still up. Once the driver's port goes away this turns
// false by itself (the switches then answer -93 (DriverNotLoaded)); Shutdown and Start connect
// again.
bool IsRunning();

// Commands. SendKernelCommand sends {1, code, 0, 0}.
Status SendKernelCommandEx(std::span<uint8_t> buffer);
Status SendKernelCommand(uint32_t code);

// The event-class switches: -93 (DriverNotLoaded) while not running; a command only when the
// class flag changes.
Status StartProcessEvents();
Status StopProcessEvents();
Status StartFileWriteEvents();
Status StopFileWriteEvents();
Status StartRegistryEvents();
Status StopRegistryEvents();
Status StartSyncImageLoadEvents();
Status StopSyncImageLoadEvents();
Status StartAsyncImageLoadEvents();
Status StopAsyncImageLoadEvents();
Status StartNetworkEvents();
Status StopNetworkEvents();
Status StartFileOpenEvents();
Status StopFileOpenEvents();

// Process trust: command 62 names a process by its pid and start time (a FILETIME, as the
// driver reports it). -4 (InvalidState) while not started.
Status SetProcessTrust(uint32_t processId, uint64_t creationTime, uint32_t flags);
// Command 62 for every running process that can be opened; a failure per process is a
// warning, the result 0 unless the processes cannot be listed.
Status SetTrustForRunningProcesses();
// The OR of the categories whose trust list matches the process; 0 at once, without reading
// anything, while no trust list holds filters.
uint32_t GetTrustFlags(uint32_t processId);

// Replies. CreateReply makes the reply of a received frame's question (null for a type
// without a sender); the senders store the verdict and send, then free the reply.
KernelReply* CreateReply(std::span<const uint8_t> frame);
Status ReplyFileModified(KernelReply* reply, const uint32_t* verdict);
Status ReplyProcessCreation(KernelReply* reply, const uint32_t* verdict);
Status ReplyThreadCreation(KernelReply* reply, const uint32_t* verdict);
Status ReplyFileOpen(KernelReply* reply, const uint32_t* verdict);
Status ReplyToken(KernelReply* reply, const uint32_t* verdict);
Status ReplyTokenManipulation(KernelReply* reply, const uint32_t* verdict);
Status ReplyMbrChange(KernelReply* reply, const uint32_t* verdict);
Status SendDefaultReply(std::span<const uint8_t> message, KernelReply* reply);
// Frees a reply that will not be sent.
void FreeReply(KernelReply* reply);

// Counters for tests and diagnostics, since the process started: records refused because a
// queue was full; frames refused because they were not one header and one record or carried
// no driver record type (bit 31 clear).
uint64_t RefusedQueueFull();
uint64_t RefusedMalformed();
// Notifications (records without a question) that arrived while no subscriber took their
// type, since the process started: the driver reports a class from the moment the kernel
// section switches it on, and the event intake subscribes only when the events section
// starts its sources (ETW::StartAllSources tells how many were lost meanwhile).
uint64_t NotificationsNobodyTook();

}  // namespace CompletionPort

namespace API {
Status SubscribeKernelMessages(uint32_t type, KernelMessageCallback callback, void* context);
void UnsubscribeKernelMessages(uint32_t type, KernelMessageCallback callback);
}  // namespace API

}  // namespace gardelin
