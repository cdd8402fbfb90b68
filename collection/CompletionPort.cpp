// The pump: start and shutdown, the receive threads that route every record, the two queue
// consumers and the subscriber list. Commands, switches and replies are in
// CompletionPortCommands.cpp; process trust in ProcessTrust.cpp.
#include "collection/CompletionPort.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <new>
#include <string>

#include "collection/CompletionPortState.h"
#include "collection/FilterLibrary.h"
#include "collection/SyncKernelMessageManager.h"
#include "driver/wire/Endpoints.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/DiskDeviceNameMap.h"
#include "foundation/DropReport.h"
#include "foundation/File.h"
#include "foundation/Logging.h"
#include "foundation/Unicode.h"
#include "platform/ByteReader.h"
#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/NamedThread.h"

namespace gardelin {

namespace CompletionPortInternal {

QueuedKernelMessage::~QueuedKernelMessage() {
    // Records carry paths, command lines and registry data: nothing of them stays in freed memory.
    if (!copy.empty()) OPENSSL_cleanse(copy.data(), copy.size());
    CompletionPort::FreeReply(reply);
}

State& Get() {
    static State* state = new State();
    return *state;
}

std::shared_ptr<FilterLibrary::Port> CurrentPort() {
    State& state = Get();
    std::lock_guard guard(state.portLock);
    return state.port;
}

}  // namespace CompletionPortInternal

namespace {

using namespace CompletionPortInternal;
using driver::KernelMessageType;

constexpr char kLogSource[] = "CompletionPort";
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// The connection context asks for the process questions from the moment of the connection:
// with the switch off the driver asks nothing and lets every start go unjudged, and the
// agent (holding the questions it cannot judge yet, SyncKernelMessageManager::HoldQuestions)
// takes them from the first. Every other class starts off and is switched on by command.
const std::array<uint8_t, driver::kPortConnectionContextSize>& ConnectionContext() {
    static const auto context = [] {
        driver::PortConnectionContext value;
        value.processEvents = 1;
        return driver::EncodePortConnectionContext(value);
    }();
    return context;
}

// True once the link was reported lost since the last start (logged once).
std::atomic<bool> linkLost{false};

bool IsType(uint32_t type, KernelMessageType expected) {
    return type == static_cast<uint32_t>(expected);
}

// The driver's port went away under us: no receive can be posted any more. The switches
// answer "driver not loaded" from now on and the kernel plugin's next apply starts the
// link again (Shutdown, then Start).
void MarkLinkDown(FilterLibrary::HRESULT result) {
    State& state = Get();
    if (state.shuttingDown.load()) return;
    // One thread reports it, and only after the line is the link seen down: whoever sees it
    // down finds the reason logged.
    if (linkLost.exchange(true)) return;
    GLOG(Logging::Warning, "The driver's port closed (HR 0x%X); the link is down until it is started again",
         static_cast<unsigned>(result));
    state.running.store(false);
}

// The NUL-terminated path of a file record, bounded by its region.
Unicode RecordPath(std::span<const uint8_t> record, driver::layout::Field region) {
    driver::layout::FieldReader reader(record);
    return Unicode(reader.Utf16(region));
}

bool ExcludedPath(std::span<const uint8_t> record, driver::layout::Field region) {
    const Unicode path = RecordPath(record, region);
    return !path.IsEmpty() && File::IsExcludedPath(path);
}

SharedHandle<QueuedKernelMessage> MakeItem(uint32_t type, std::span<const uint8_t> record) {
    SharedHandle<QueuedKernelMessage> item = MakeShared<QueuedKernelMessage>();
    if (item.IsEmpty()) return item;
    try {
        item->copy.assign(record.begin(), record.end());
    } catch (const std::bad_alloc&) {
        return {};
    }
    item->type = type;
    return item;
}

// Refusals are told per burst (DropReport): the first at once, then at most once a second
// with the count while they go on, and the rest once the queue has drained.
void LogRefusals(const DropReport::Line& line) {
    const auto count = static_cast<unsigned long long>(line.count);
    const auto total = static_cast<unsigned long long>(line.total);
    switch (line.kind) {
        case DropReport::Line::kNone: break;
        case DropReport::Line::kFirst:
            GLOG(Logging::Warning, "Driver message queue full: a driver message was refused (%llu in all)", total);
            break;
        case DropReport::Line::kOngoing:
            GLOG(Logging::Warning, "Driver message queue full: %llu more driver messages refused (%llu in all)", count,
                 total);
            break;
        case DropReport::Line::kEnded:
            GLOG(Logging::Warning,
                 "Driver message queue drained: %llu more driver messages were refused in this burst (%llu in all)",
                 count, total);
            break;
    }
}

// One record refused by a full queue: its line, its count, and the burst's report.
void CountRefusal(uint32_t type) {
    State& state = Get();
    GLOG(Logging::Debug, "Queue full for sync message 0x%1x.", type);
    // Counted after the line, so that a count seen has its line.
    state.refusedQueueFull.fetch_add(1);
    LogRefusals(state.refusals.Drop(Platform::TickCount64()));
}

// A consumer found its queue empty: a burst of refusals has ended.
void EndRefusalBurst() {
    LogRefusals(Get().refusals.BurstEnded());
}

// The command that grants the driver room for `count` more notifications.
std::array<uint8_t, driver::command::kMinimumSize + 4> CreditCommand(uint32_t count) {
    std::array<uint8_t, driver::command::kMinimumSize + 4> command{};
    ByteWriter writer(command);
    writer.WriteU32(driver::kKernelCommandVersion);
    writer.WriteU32(static_cast<uint32_t>(driver::KernelCommandCode::NotificationCredit));
    writer.WriteU32(4);
    writer.WriteU32(count);
    return command;
}

// The first grant, which waits for the answer: a driver that does not meter notifications
// refuses it.
Status GrantCredit(uint32_t count) {
    std::array<uint8_t, driver::command::kMinimumSize + 4> command = CreditCommand(count);
    return CompletionPort::SendKernelCommandEx(command);
}

// A notification is done with (queued for the subscribers, or not wanted): its room goes back
// to the driver once a batch is owed. The window is larger than the batch, so the driver
// always has room left, or the room owed comes to a batch.
// The grant is posted: the consumer does not wait for the driver's answer (a refusal is
// logged when the port takes it). The port is handed over first all the same, as the post
// may wait for the command connection.
// A grant the port could not post stays owed, whole, and goes with the next one: each lost
// grant lowered the driver's credit for good, and enough of them stopped every notification
// until a reconnect. A driver left without room sends no notification to carry that next
// grant, so a question (`notification` false, no room of its own) carries it too.
void ReturnCredit(FilterLibrary::Port& port, bool notification) {
    State& state = Get();
    if (!state.credited.load()) return;
    const uint32_t owed = notification ? state.creditOwed.fetch_add(1) + 1 : state.creditOwed.load();
    if (owed < state.creditBatch) return;
    const uint32_t batch = state.creditOwed.exchange(0);
    if (batch == 0) return;
    port.HandOver();
    const FilterLibrary::HRESULT posted = port.PostMessage(CreditCommand(batch));
    if (posted >= 0) return;
    state.creditOwed.fetch_add(batch);
    // A driver that went away takes no room: its link's loss is told where it is seen.
    if (state.shuttingDown.load() || !state.running.load()) return;
    GLOG(Logging::Warning,
         "Could not give the driver back room for %u notifications (HR 0x%X); it goes with the next grant", batch,
         static_cast<unsigned>(posted));
}

// Questions whose file the driver handed but this process could not take in (it had no
// descriptor left) go on without it: their answerers neither read the file nor open its path
// in its place (SyncKernelMessageManager.h, kFileCut). Told per burst: the first at once,
// then at most once a second while it goes on, the rest once a file is taken in again or the
// link stops.
void LogFilesNotReceived(const DropReport::Line& line) {
    const auto count = static_cast<unsigned long long>(line.count);
    const auto total = static_cast<unsigned long long>(line.total);
    switch (line.kind) {
        case DropReport::Line::kNone: break;
        case DropReport::Line::kFirst:
            GLOG(Logging::Warning,
                 "The file of a driver question could not be received (no descriptor left); it is answered "
                 "without reading the file (%llu in all)",
                 total);
            break;
        case DropReport::Line::kOngoing:
            GLOG(Logging::Warning, "The files of %llu more driver questions could not be received (%llu in all)",
                 count, total);
            break;
        case DropReport::Line::kEnded:
            GLOG(Logging::Warning,
                 "Driver questions' files are received again; %llu more could not be in this burst (%llu in all)",
                 count, total);
            break;
    }
}

void NoteHandedFile(const std::shared_ptr<Platform::Descriptor>& file) {
    if (!file) return;
    DropReport& report = Get().filesNotReceived;
    LogFilesNotReceived(file->Valid() ? report.BurstEnded()
                                      : report.Drop(static_cast<uint64_t>(Platform::MonotonicNowMs())));
}

// A question answered here and now, with the default verdict. The reply's send may wait for
// the driver, so the port is handed over first.
void AnswerByDefault(FilterLibrary::Port& port, std::span<const uint8_t> record, KernelReply* reply) {
    port.HandOver();
    (void)CompletionPort::SendDefaultReply(record, reply);
}

// The three questions nobody in the agent answers go to the sync queue, whose consumer
// answers them with the default verdict. Refused: answered at once instead.
void QueueForSyncConsumer(FilterLibrary::Port& port, uint32_t type, std::span<const uint8_t> frame,
                          std::span<const uint8_t> record) {
    State& state = Get();
    KernelReply* reply = CompletionPort::CreateReply(frame);
    if (reply == nullptr) {
        GLOG(Logging::Debug, "Failed to allocate sync message context!");
        return;
    }
    SharedHandle<QueuedKernelMessage> item = MakeItem(type, record);
    if (item.IsEmpty()) {
        AnswerByDefault(port, record, reply);
        return;
    }
    item->reply = reply;
    if (state.syncQueue.TryPush(item)) return;
    // The item goes with this function; the question is answered now.
    item->reply = nullptr;
    AnswerByDefault(port, record, reply);
    if (!state.shuttingDown.load()) CountRefusal(type);
}

// Hands a question to the synchronous-message manager, or answers it at once: when no
// enabled pre-callback waits for its type (unless the questions are held until the agent
// can judge them), or its file is on the excluded path. False when the record must not reach
// the subscribers.
bool HandleQuestion(FilterLibrary::Port& port, uint32_t type, std::span<const uint8_t> frame,
                    std::span<const uint8_t> record, std::shared_ptr<Platform::Descriptor> file) {
    const bool ready =
        SyncKernelMessageManager::HasEnabledPreCallback(type) || SyncKernelMessageManager::QuestionsHeld();
    if (!ready) GLOG(Logging::Trace, "SynMsgHandling not ready yet, drop msg, type = 0x%x", type);
    KernelReply* reply = CompletionPort::CreateReply(frame);
    if (reply == nullptr) {
        GLOG(Logging::Debug, "Failed to allocate sync message context!");
        return true;
    }
    if (!ready) {
        AnswerByDefault(port, record, reply);
        return true;
    }
    if (IsType(type, KernelMessageType::SyncMsgFileModified) || IsType(type, KernelMessageType::SyncMsgFileOpen)) {
        const auto region = IsType(type, KernelMessageType::SyncMsgFileModified) ? driver::filemod::kName
                                                                                 : driver::fileopen::kName;
        if (ExcludedPath(record, region)) {
            AnswerByDefault(port, record, reply);
            return false;
        }
    }
    if (SyncKernelMessageManager::Enqueue(record, reply, std::move(file)) != Status::Success) {
        AnswerByDefault(port, record, reply);
    }
    return true;
}

bool Takes(const KernelSubscriber& subscriber, uint32_t type) {
    return (subscriber.type == 0xFFFFFFFFu || subscriber.type == type) && subscriber.callback != nullptr;
}

// Whether any subscriber takes records of this type.
bool HasSubscriber(uint32_t type) {
    State& state = Get();
    SharedLockGuard guard(state.subscribersLock);
    return std::any_of(state.subscribers.begin(), state.subscribers.end(),
                       [type](const SharedHandle<KernelSubscriber>& subscriber) { return Takes(*subscriber, type); });
}

// Routes one received frame: questions to their answerer, every record (unless its path is
// excluded) to the subscribers through the async queue. A frame that is not one header and
// one record, or whose type is no driver record type, is refused and counted. `file` is the
// descriptor the driver handed beside a question; it goes with the question to its answerer
// and is closed with its last holder (at once for any other frame).
//
// The port consumer that runs this holds the port (WaitCompletionHolding): it hands the port
// over before anything that may wait, so that no frame waits behind it.
void RouteFrame(FilterLibrary::Port& port, std::span<const uint8_t> frame, std::shared_ptr<Platform::Descriptor> file,
                bool* notification) {
    State& state = Get();
    driver::MessageHeader header;
    std::span<const uint8_t> record;
    const auto type = driver::PeekMessageType(frame.size() == driver::kMessageFrameSize
                                                  ? frame.subspan(driver::kPortHeaderSize)
                                                  : std::span<const uint8_t>());
    if (!driver::DecodeMessageFrame(frame, &header, &record) || !type ||
        (static_cast<uint32_t>(*type) & 0x80000000u) == 0) {
        port.HandOver();
        GLOG(Logging::Debug, "Refused a malformed kernel message (%zu bytes, type 0x%X)", frame.size(),
             type ? static_cast<unsigned>(*type) : 0u);
        state.refusedMalformed.fetch_add(1);
        return;
    }
    const uint32_t value = static_cast<uint32_t>(*type);
    *notification = (value & driver::kSynchronousMessageBit) == 0;
    bool deliver = true;
    if ((value & driver::kSynchronousMessageBit) != 0) {
        // A question goes to its answerer's queue without a wait, so this consumer keeps the
        // port and takes the next frame itself; one answered here by default hands it over
        // first (AnswerByDefault).
        if (IsType(value, KernelMessageType::SyncMsgThreadCreation) || IsType(value, KernelMessageType::SyncMsgToken) ||
            IsType(value, KernelMessageType::SyncMsgTokenManipulation)) {
            QueueForSyncConsumer(port, value, frame, record);
        } else {
            deliver = HandleQuestion(port, value, frame, record, std::move(file));
        }
    } else if (IsType(value, KernelMessageType::AsyncMsgFileOpen)) {
        deliver = !ExcludedPath(record, driver::fileopen::kName);
    } else if (IsType(value, KernelMessageType::AsyncMsgFileModified)) {
        deliver = !ExcludedPath(record, driver::filemod::kName);
    }
    if (!deliver) return;
    // Nobody takes this type (a question that only its answerer wants, as a process start is
    // when no 0xFFFFFFFF subscriber listens): queued, it would only take a place and wake a
    // consumer to find nobody to hand it to. A notification is lost then, and counted.
    if (!HasSubscriber(value)) {
        if (*notification) state.notificationsNobodyTook.fetch_add(1, std::memory_order_relaxed);
        return;
    }

    SharedHandle<QueuedKernelMessage> item = MakeItem(value, record);
    if (item.IsEmpty()) {
        port.HandOver();
        GLOG_STATUS(Status::OutOfMemory);
        return;
    }
    if ((value & driver::kSynchronousMessageBit) == 0) {
        // A notification waits for room: this receive is posted again only once the
        // subscribers have caught up, and until then the driver keeps what follows.
        (void)state.asyncRoom.PushWait(
            state.asyncQueue, item, state.asyncQueue.Capacity(), [&state] { return !state.shuttingDown.load(); },
            nullptr, [&port] { port.HandOver(); });  // false: shutting down
        return;
    }
    // A question is never held back here: its answer is on its way already, and its copy
    // for the subscribers is refused when there is no room.
    if (!state.asyncQueue.TryPush(std::move(item)) && !state.shuttingDown.load()) CountRefusal(value);
}

void Route(FilterLibrary::Port& port, std::span<const uint8_t> frame, std::shared_ptr<Platform::Descriptor> file) {
    NoteHandedFile(file);
    bool notification = false;
    RouteFrame(port, frame, std::move(file), &notification);
    ReturnCredit(port, notification);
}

uint32_t ReceiveLoop(void*) {
    State& state = Get();
    // Woken by the driver's question, whose sender then waits for the answer.
    (void)Platform::RunWithoutWakeUpPreemption();
    const std::shared_ptr<FilterLibrary::Port> port = CurrentPort();
    if (!state.bound.load() || !port) {
        GLOG_STATUS(Status::InvalidState);
        return 0;
    }
    while (!state.shuttingDown.load()) {
        FilterLibrary::Completion completion;
        // The consumer that takes a frame keeps the port while it routes it, and takes the
        // frames that come after it itself (a burst of notifications costs one wake, and no
        // other consumer is woken); it hands the port over before any wait (RouteFrame).
        if (!port->WaitCompletionHolding(&completion, kInfinite)) {
            // Nothing can complete any more: the port was cancelled, or it broke and no
            // receive is left.
            MarkLinkDown(FilterLibrary::FromWin32(Platform::kErrorInvalidHandle));
            break;
        }
        if (state.shuttingDown.load()) break;
        if (completion.result == FilterLibrary::kOk) {
            Route(*port, {completion.buffer, completion.bytes}, std::move(completion.file));
        } else if (completion.result == FilterLibrary::FromWin32(Platform::kErrorMoreData)) {
            GLOG(Logging::Debug, "Refused a kernel message longer than a record");
            state.refusedMalformed.fetch_add(1);
        } else {
            GLOG(Logging::Debug, "Kernel message receive failed with HR 0x%X", static_cast<unsigned>(completion.result));
        }
        // A failed receive is posted again like a completed one: only a port that is gone
        // refuses it, and that ends the link, not just this buffer.
        const FilterLibrary::HRESULT posted = port->GetMessage(completion.buffer, driver::kMessageFrameSize);
        if (posted != FilterLibrary::kIoPending) MarkLinkDown(posted);
    }
    return 0;
}

void DispatchToSubscribers(const QueuedKernelMessage& item) {
    State& state = Get();
    SharedLockGuard guard(state.subscribersLock);
    for (const SharedHandle<KernelSubscriber>& subscriber : state.subscribers) {
        if (Takes(*subscriber, item.type)) subscriber->callback(item.copy, subscriber->context);
    }
}

uint32_t AsyncConsumerLoop(void*) {
    State& state = Get();
    SharedHandle<QueuedKernelMessage> item;
    // Pop hands out what is queued before it reports the stop, as the semaphore wins over the
    // stop event in the original wait.
    while (state.asyncQueue.Pop(item)) {
        state.asyncRoom.Freed();
        DispatchToSubscribers(*item);
        item.Reset();
        if (state.asyncQueue.Size() == 0) EndRefusalBurst();
    }
    return 0;
}

uint32_t SyncConsumerLoop(void*) {
    State& state = Get();
    SharedHandle<QueuedKernelMessage> item;
    while (state.syncQueue.Pop(item)) {
        const uint32_t type = item->type;
        if (IsType(type, KernelMessageType::SyncMsgFileModified) ||
            IsType(type, KernelMessageType::SyncMsgProcessCreation) || IsType(type, KernelMessageType::SyncMsgFileOpen) ||
            IsType(type, KernelMessageType::SyncMsgMbrChange)) {
            GLOG(Logging::Debug, "Notification Error: Wrong place to show up. message type %08x.", type);
        } else {
            GLOG(Logging::Debug, "Unknown kernel notification type %08x.", type);
        }
        // Nobody here judges it: answered at once with the default verdict, so the operation
        // in the driver never waits out its time-out for a question already given up.
        KernelReply* reply = item->reply;
        item->reply = nullptr;
        if (reply != nullptr) (void)CompletionPort::SendDefaultReply(item->copy, reply);
        item.Reset();
        if (state.syncQueue.Size() == 0) EndRefusalBurst();
    }
    return 0;
}

uint32_t ProcessorCount() {
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    return count < 1 ? 1u : static_cast<uint32_t>(count);
}

Status StartThread(std::vector<std::unique_ptr<Thread>>* list, const char* name, Thread::Routine routine) {
    std::unique_ptr<Thread> thread;
    try {
        thread = std::make_unique<Thread>(name);
    } catch (const std::exception&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    const Status status = thread->Start(routine, nullptr);
    if (status != Status::Success) return GLOG_FAIL(status);
    list->push_back(std::move(thread));
    return Status::Success;
}

Status StartSteps() {
    State& state = Get();
    // 1. A clean state; subscribers stay, they belong to their owners.
    {
        std::lock_guard guard(state.portLock);
        state.port.reset();
    }
    state.shuttingDown.store(false);
    state.bound.store(false);
    state.credited.store(false);
    linkLost.store(false);
    for (auto& flag : state.classFlags) flag.store(0);
    state.asyncQueue.Reset();
    state.asyncQueue.SetGathering(kAsyncGatherMs, kAsyncGatherWakeAt);
    state.syncQueue.Reset();

    // 2.
    state.processorCount = ProcessorCount();
    state.portThreadCount = 2 * state.processorCount;

    // 3. The device-name map lives from start to shutdown.
    if (DiskDeviceNameMap::Instance().IsEmpty()) {
        if (DiskDeviceNameMap::CreateInstance() == Status::OutOfMemory) return GLOG_FAIL(Status::OutOfMemory);
    } else {
        (void)DiskDeviceNameMap::Instance()->Refresh();
    }

    // 4.
    if (!SyncKernelMessageManager::Exists()) {
        const Status status = SyncKernelMessageManager::Create();
        if (status != Status::Success) return GLOG_FAIL(status);
    }

    // 5 and 6: the queues are ready; the port's routines are this library's own.
    state.bound.store(true);

    // 7 and 8.
    for (uint32_t i = 0; i < state.processorCount; ++i) {
        const Status status = StartThread(&state.asyncThreads, "KernelAsyncMessageQueueConsumerThread", AsyncConsumerLoop);
        if (status != Status::Success) return status;
    }
    std::vector<std::unique_ptr<Thread>> sync;
    if (const Status status = StartThread(&sync, "KernelSyncQueueConsumerThread", SyncConsumerLoop);
        status != Status::Success) {
        return status;
    }
    state.syncThread = std::move(sync.front());

    // 9.
    std::unique_ptr<FilterLibrary::Port> connected;
    const FilterLibrary::HRESULT hr =
        FilterLibrary::ConnectCommunicationPort(std::string("\\") + driver::kPortName, ConnectionContext(),
                                                &connected);
    if (hr != FilterLibrary::kOk || !connected) {
        GLOG_STATUS(Status::ExternalFailure);
        GLOG(Logging::Debug, "Completion Port failed to be created with HR %d", static_cast<int>(hr));
        return Status::ExternalFailure;
    }
    {
        std::lock_guard guard(state.portLock);
        state.port = std::move(connected);
    }

    // 10.
    const std::shared_ptr<FilterLibrary::Port> port = CurrentPort();
    for (uint32_t i = 0; i < state.portThreadCount; ++i) {
        std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kReceiveBufferSize]());
        if (!buffer) return GLOG_FAIL(Status::OutOfMemory);
        GLOG(Logging::Trace, "Allocate overlapped memory structure. 0x%p", static_cast<void*>(buffer.get()));
        if (const Status status = StartThread(&state.receiveThreads, "KernelPortConsumerThread", ReceiveLoop);
            status != Status::Success) {
            return status;
        }
        const FilterLibrary::HRESULT queued = port->GetMessage(buffer.get(), driver::kMessageFrameSize);
        GLOG(Logging::Trace, "Message queued, result: 0x%X", static_cast<unsigned>(queued));
        state.receiveBuffers.push_back(std::move(buffer));
    }

    // Room for notifications: no more than the receives minus one, so that while the
    // receives that hold notifications wait for room in the async queue, one is still free
    // to read the driver's questions. A driver that does not meter notifications refuses the
    // grant, and sends as the port allows.
    state.creditWindow = std::max(1u, state.portThreadCount - 1);
    state.creditBatch = std::max(1u, state.creditWindow / 2);
    state.creditOwed.store(0);
    state.credited.store(GrantCredit(state.creditWindow) == Status::Success);
    if (!state.credited.load()) GLOG(Logging::Info, "The driver does not meter notifications");

    // 11. The process flag stays 0: a later stop of the process class sends nothing.
    if (const Status status = CompletionPort::SendKernelCommand(static_cast<uint32_t>(driver::KernelCommandCode::ProcessEventsOn));
        status != Status::Success) {
        return status;
    }
    // A driver started anew knows nothing of the boot-record check asked for on an earlier
    // link; a refusal (logged by the sender) costs that check only.
    if (state.mbrCheckWanted.load()) {
        (void)CompletionPort::SendKernelCommand(static_cast<uint32_t>(driver::KernelCommandCode::MbrWriteCheckOn));
    }
    // 12.
    if (const Status status = CompletionPort::SetTrustForRunningProcesses(); status != Status::Success) return status;

    // 13. Only a link that is still there counts as running (a loss reported from here on
    // clears it again).
    state.running.store(true);
    if (linkLost.load()) {
        state.running.store(false);
        return GLOG_FAIL(Status::ExternalFailure);
    }
    GLOG(Logging::Trace, "Completion port up and running \n\n\n");
    return Status::Success;
}

template <typename Each>
void JoinAll(std::vector<std::unique_ptr<Thread>>& threads, Each&& each) {
    for (auto it = threads.rbegin(); it != threads.rend(); ++it) {
        each();
        (void)(*it)->Join();  // Join logs its own failure
    }
    threads.clear();
}

}  // namespace

namespace CompletionPort {

Status Start() {
    // A second start would leave the first one's threads behind; a link that went down is
    // shut down before it is started again.
    const State& state = Get();
    if (!state.asyncThreads.empty() || state.syncThread) return GLOG_FAIL(Status::AlreadyRunning);
    const Status status = StartSteps();
    if (status != Status::Success) {
        GLOG_STATUS(status);
        Shutdown();
    }
    return status;
}

void Shutdown() {
    State& state = Get();
    // 1.
    GLOG(Logging::Trace, "Shutting down Completion port communications");
    state.shuttingDown.store(true);
    // No room is granted to a driver going away.
    state.credited.store(false);
    state.running.store(false);
    if (const auto port = CurrentPort()) port->Cancel();
    // 2. The consumers take what is queued, then end.
    GLOG(Logging::Debug, "Setting Shutdown Event.");
    state.asyncQueue.Stop(false);
    state.syncQueue.Stop(false);
    // A receive waiting for room in the async queue leaves.
    state.asyncRoom.WakeAll();
    // 3.
    JoinAll(state.receiveThreads, [] { GLOG(Logging::Debug, "Joining Port Consumer thread."); });
    JoinAll(state.asyncThreads, [] { GLOG(Logging::Debug, "Joining Async Queue Consumer thread."); });
    if (state.syncThread) {
        GLOG(Logging::Debug, "Joining Sync Queue Consumer thread.");
        (void)state.syncThread->Join();  // Join logs its own failure
        state.syncThread.reset();
    }
    // 4. The manager answers what it still holds; the port still takes replies.
    SyncKernelMessageManager::Destroy();
    // 5 and 6.
    SharedHandle<QueuedKernelMessage> item;
    while (state.asyncQueue.TryPop(item)) {
        GLOG(Logging::Error, "Deleting Kernel Message. Contact developers (and/or GRISTLEMOOR) about this message.");
        item.Reset();
    }
    while (state.syncQueue.TryPop(item)) {
        GLOG(Logging::Error,
             "Deleting SYnc Kernel Message. Contact developers (and/or GRISTLEMOOR) about this message.");
        KernelReply* reply = item->reply;
        item->reply = nullptr;
        (void)SendDefaultReply(item->copy, reply);
        item.Reset();
    }
    // Refusals of a burst cut short by the stop are told too, and files not received.
    EndRefusalBurst();
    LogFilesNotReceived(state.filesNotReceived.BurstEnded());
    // 7.
    for (size_t i = 0; i < state.receiveBuffers.size(); ++i) {
        GLOG(Logging::Debug, "Freeing overlapped memory structure.");
    }
    state.receiveBuffers.clear();
    // 8.
    {
        std::lock_guard guard(state.portLock);
        state.port.reset();
    }
    state.bound.store(false);
    for (auto& flag : state.classFlags) flag.store(0);
    // 9.
    DiskDeviceNameMap::ResetInstance();
}

void CloseHandles() {
    State& state = Get();
    std::shared_ptr<FilterLibrary::Port> port;
    {
        std::lock_guard guard(state.portLock);
        port = std::move(state.port);
    }
    // Threads still waiting on it hold their own reference; cancelling wakes them.
    if (port) port->Cancel();
}

bool IsRunning() {
    return Get().running.load();
}

uint64_t RefusedQueueFull() {
    return Get().refusedQueueFull.load();
}

uint64_t RefusedMalformed() {
    return Get().refusedMalformed.load();
}

uint64_t NotificationsNobodyTook() {
    return Get().notificationsNobodyTook.load(std::memory_order_relaxed);
}

}  // namespace CompletionPort

namespace API {

Status SubscribeKernelMessages(uint32_t type, KernelMessageCallback callback, void* context) {
    if (type == 0 || callback == nullptr) return GLOG_FAIL(Status::InvalidInput);
    SharedHandle<KernelSubscriber> subscriber = MakeShared<KernelSubscriber>();
    if (subscriber.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
    subscriber->type = type;
    subscriber->callback = callback;
    subscriber->context = context;
    State& state = Get();
    ExclusiveLockGuard guard(state.subscribersLock);
    try {
        state.subscribers.push_back(std::move(subscriber));
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

void UnsubscribeKernelMessages(uint32_t type, KernelMessageCallback callback) {
    if (type == 0 || callback == nullptr) {
        GLOG_STATUS(Status::InvalidInput);
        return;
    }
    State& state = Get();
    ExclusiveLockGuard guard(state.subscribersLock);
    auto& list = state.subscribers;
    const auto found = std::find_if(list.begin(), list.end(), [&](const SharedHandle<KernelSubscriber>& subscriber) {
        return subscriber->type == type && subscriber->callback == callback;
    });
    if (found != list.end()) list.erase(found);
}

}  // namespace API

}  // namespace gardelin
