#include "outputs/DocumentLogReplay.h"

#include <atomic>
#include <string>
#include <string_view>

#include "datamodel/MapMsgpack.h"
#include "foundation/Logging.h"
#include "outputs/BrindlebaseComms.h"
#include "outputs/BulkDocument.h"
#include "outputs/DocumentLogging.h"
#include "outputs/LogFiles.h"
#include "outputs/LogStorage.h"
#include "platform/Clock.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "DocumentLoggingConsumer";
constexpr size_t kIdLength = LogStoreFormat::kIdLength;
constexpr uint32_t kAlertWaitMs = 100;
constexpr int64_t kAlertTimerMs = 60000;
constexpr uint32_t kQueueFullWaitMs = 1000;
constexpr uint32_t kReadRetryMs = 1000;
// How long a walk waits for the records queued before it to be written, and how often it
// looks.
constexpr int64_t kWriterWaitMs = 2000;
constexpr uint32_t kWriterPollMs = 5;

// Where the replay stands. resumeId and fromStart live as long as the thread; the rest is
// set for each walk.
struct Cursor {
    BrindlebaseComms::State* state = nullptr;
    // The last document pushed (or, at start, the last one delivered).
    std::string resumeId;
    // No resume id: every stored record is pushed.
    bool fromStart = true;
    // The store in which the resume id was met or pushed; empty when not known. Every store
    // made before it holds only records before the resume id, so a walk begins with it.
    std::string storePath;
    // The walk under way: where it began and which store it is reading; and, from walk to
    // walk, the reader of the last store walked.
    LogWalkPosition walk;
    // The resume id was met in this walk.
    bool found = false;
    // This walk stopped: every later store is passed over untouched.
    bool halted = false;
    // The newest logged id at the last wake-up, and whether it has been pushed.
    std::string targetId;
    bool reached = false;
    uint64_t pushed = 0;
    size_t threshold = 0;
};

std::atomic<DocumentLoggingConsumer::WalkHook> g_walkHook{nullptr};

struct Search {
    std::string id;
    bool found = false;
    // The store the id was found in.
    LogWalkPosition walk;
    std::string storePath;
};

Status FindResumePoint(const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, const char* id, int* stop,
                       void* context) {
    if (id == nullptr || context == nullptr || stop == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    auto* search = static_cast<Search*>(context);
    if (search->found || std::string_view(id, kIdLength) == search->id) {
        if (!search->found) search->storePath = search->walk.currentPath;
        search->found = true;
        *stop = 1;
    }
    return Status::Success;
}

Status OnRecord(const uint8_t* body, uint32_t length, uint32_t index, uint32_t, uint32_t, const char* id, int* stop,
                void* context) {
    if (id == nullptr || context == nullptr || stop == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    auto* cursor = static_cast<Cursor*>(context);
    if (length == 0) return Status::Success;
    BrindlebaseComms::State& state = *cursor->state;
    // A record not taken is handed back: the walk's reader keeps it for the next walk.
    if (cursor->halted || state.stop.IsSet()) {
        cursor->halted = true;
        *stop = RecordStop::kBefore;
        return Status::Success;
    }
    // The walk went on behind the records earlier walks took: the resume id is behind it.
    if (cursor->walk.continued) cursor->found = true;
    const std::string_view recordId(id, kIdLength);
    if (!cursor->found && !cursor->fromStart) {
        if (recordId == cursor->resumeId) {
            cursor->found = true;
            cursor->storePath = cursor->walk.currentPath;
        }
        return Status::Success;
    }
    const auto stream = static_cast<DataStreamIndex>(static_cast<int32_t>(index));
    if (!BrindlebaseComms::IsLoggedIndex(stream)) return Status::Success;
    // The stored MessagePack is written out as JSON directly, without a tree in between,
    // into the room of a sent document's text.
    std::string json = DocumentTexts::Take();
    if (body == nullptr ||
        Deserializer::MsgpackToJson(std::string_view(reinterpret_cast<const char*>(body), length), &json) !=
            Status::Success) {
        DocumentTexts::Give(std::move(json));
        return Status::Success;
    }
    auto bulk = MakeShared<BulkDocument>();
    if (!bulk) return GLOG_FAIL(Status::OutOfMemory);
    bulk->index = stream;
    bulk->json = std::move(json);
    bulk->id = std::string(recordId);
    if (!state.queue.TryPush(std::move(bulk))) {
        cursor->halted = true;
        *stop = RecordStop::kBefore;
        return Status::Success;
    }
    ++cursor->pushed;
    cursor->resumeId = std::string(recordId);
    cursor->storePath = cursor->walk.currentPath;
    cursor->fromStart = false;
    cursor->found = true;
    if (recordId == cursor->targetId) cursor->reached = true;
    if (cursor->reached || state.queue.Size() >= cursor->threshold) {
        cursor->halted = true;
        *stop = RecordStop::kAfter;
    }
    return Status::Success;
}

class Replay {
public:
    explicit Replay(BrindlebaseComms::State& state) {
        cursor_.state = &state;
        cursor_.threshold = static_cast<size_t>(state.queue.Capacity()) * 3 / 4;
    }

    void Main() {
        FindStart();
        bool immediate = true;
        while (!Stopping()) {
            GLOG(Logging::Info, "Beginning event log iteration");
            Run(immediate);
            immediate = false;
        }
    }

private:
    BrindlebaseComms::State& State() { return *cursor_.state; }
    bool Stopping() { return State().stop.IsSet(); }

    // The first resume point: behind the last delivered document, when it is still stored.
    void FindStart() {
        std::string last;
        Status status = BrindlebaseComms::ReadLastDocumentId(&last);
        // A file that is there but cannot be read now is no sign that nothing was delivered:
        // starting from the oldest would send the whole log again.
        while (LogFiles::IsTransient(status) && !Stopping()) {
            GLOG(Logging::Warning, "Could not read the last delivered document id now, trying again");
            (void)State().stop.Wait(kReadRetryMs);
            status = BrindlebaseComms::ReadLastDocumentId(&last);
        }
        if (status != Status::Success || last.size() != kIdLength) return;
        Search search;
        search.id = last;
        status = DocumentLogging::ForEachLog(FindResumePoint, &search, &search.walk);
        // A walk that could not read every store proves nothing about the id: the cursor
        // keeps it, and the walks look for it again (and start from the oldest only once a
        // complete walk has not found it).
        if (!search.found && status == Status::Success) {
            GLOG(Logging::Info, "The last delivered document is no longer stored; replaying from the oldest");
            return;
        }
        cursor_.resumeId = last;
        cursor_.storePath = search.storePath;
        cursor_.fromStart = false;
    }

    // One walk over the stores from the cursor's store on (every store when it is not known).
    Status WalkStores() {
        cursor_.found = false;
        cursor_.halted = false;
        cursor_.walk.startPath = cursor_.fromStart ? std::string() : cursor_.storePath;
        const Status status = DocumentLogging::ForEachLog(OnRecord, &cursor_, &cursor_.walk);
        // Nothing new behind the records taken before is no sign of a lost position.
        if (cursor_.walk.continued) cursor_.found = true;
        return status;
    }

    bool ResumeIdMissed(Status status) const {
        return status == Status::Success && !cursor_.fromStart && !cursor_.found && !cursor_.halted;
    }

    void Walk() {
        Status status = WalkStores();
        if (ResumeIdMissed(status) && cursor_.walk.resumed) {
            // The cursor's store is still there but its record was not met in it: it is
            // looked for in every store before it is given up.
            cursor_.storePath.clear();
            status = WalkStores();
        }
        if (ResumeIdMissed(status)) {
            // The cursor's record was pruned with its store: everything stored is newer.
            GLOG(Logging::Info, "The replay position is no longer stored; replaying from the oldest");
            cursor_.fromStart = true;
            (void)WalkStores();
        }
        if (const auto hook = g_walkHook.load()) hook();
    }

    // 0 with a target to reach; -18 (ProcessesMustContinue) when there is none (or when
    // stopping).
    Status WaitForTarget(bool timerOn, bool* alert) {
        if (Stopping()) return Status::ProcessesMustContinue;
        BrindlebaseComms::State& state = State();
        state.outputCondition.Lock();
        uint32_t wait = timerOn ? kAlertWaitMs : state.sendDelayMs;
        if (wait == 0) wait = kAlertWaitMs;
        // An alert logged before this wait began has set the flag already: no wait then.
        if (!state.stop.IsSet() && !state.alertFlag) (void)state.outputCondition.WaitFor(wait);
        *alert = state.alertFlag;
        state.alertFlag = false;
        const std::string newest = state.newestLoggedId;
        state.outputCondition.Unlock();
        if (Stopping()) return Status::ProcessesMustContinue;
        if (newest.size() != kIdLength) {
            GLOG(Logging::Notice, "Flush target id is invalid");
            return Status::ProcessesMustContinue;
        }
        if (newest != cursor_.targetId) {
            cursor_.targetId = newest;
            cursor_.reached = false;
        }
        return Status::Success;
    }

    void WaitForLogWriter() {
        const uint64_t enqueued = DocumentLogging::EnqueuedCount();
        const auto deadline = Platform::MonotonicNowMs() + kWriterWaitMs;
        while (DocumentLogging::ProcessedCount() < enqueued && Platform::MonotonicNowMs() < deadline &&
               !Stopping()) {
            (void)State().stop.Wait(kWriterPollMs);
        }
    }

    // Walks until the target is pushed; false when a walk pushed nothing or the replay stops.
    bool PushToTarget() {
        while (!cursor_.reached && !Stopping()) {
            const uint64_t before = cursor_.pushed;
            while (State().queue.Size() >= cursor_.threshold) {
                if (Stopping()) return false;
                (void)State().stop.Wait(kQueueFullWaitMs);
            }
            if (Stopping()) return false;
            // The target was logged when the replay woke, but it may still be on its way
            // into the store: a walk before it arrives would find nothing and end the run.
            WaitForLogWriter();
            Walk();
            if (cursor_.pushed == before) {
                DocumentLogging::WakeMaintenance();
                return false;
            }
        }
        return !Stopping();
    }

    void Run(bool immediate) {
        bool timerOn = false;
        int64_t deadline = 0;
        for (;;) {
            if (timerOn && Platform::MonotonicNowMs() > deadline) timerOn = false;
            bool alert = false;
            bool more = true;
            if (immediate) {
                // After a start: whatever is stored behind the cursor, without waiting for a
                // new document.
                immediate = false;
                cursor_.targetId.clear();
                cursor_.reached = false;
                more = PushToTarget();
            } else if (WaitForTarget(timerOn, &alert) == Status::Success) {
                more = PushToTarget();
            }
            if (alert) {
                deadline = Platform::MonotonicNowMs() + kAlertTimerMs;
                timerOn = true;
            }
            if (Stopping() || !more) return;
        }
    }

    Cursor cursor_;
};

}  // namespace

uint32_t DocumentLoggingConsumer::ThreadMain(void* argument) {
    auto* state = static_cast<BrindlebaseComms::State*>(argument);
    if (state == nullptr) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return static_cast<uint32_t>(static_cast<int32_t>(Status::UnexpectedFailure));
    }
    Replay(*state).Main();
    return 0;
}

void DocumentLoggingConsumer::SetWalkHookForTesting(WalkHook hook) {
    g_walkHook.store(hook);
}

}  // namespace gardelin
