#include "protection/FileScoreQueue.h"

#include <chrono>
#include <new>
#include <thread>
#include <utility>

#include "config/ExceptionLists.h"
#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "protection/FileScore.h"
#include "protection/VerdictCache.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "FileScore";
// The pause between two pops of a worker.
constexpr auto kWorkerPause = std::chrono::milliseconds(100);
// Load attempts after which a file that stays in use is given up (the first and 4 re-queues).
constexpr uint32_t kMaxLoadAttempts = 4;

// The driver's UTF-16 names: one that is not UTF-8 shows in its escaped form.
std::string PathForLog(const FileScoreEvent& event) { return Strings::FileNameForLog(event.GetFilePath().GetWide(true)); }

// What one worker does with one popped event: load it (re-queueing a file in use), apply the
// trust and exception lists, keep a temporary copy and classify.
void ScoreQueuedEvent(FileScore& service, const SharedHandle<FileScoreEvent>& event) {
    if (!event->HasData()) {
        const Status status = event->SetFileData(SharedHandle<Buffer>());
        if (status == Status::SharingViolation) {
            if (event->GetLoadAttempts() > kMaxLoadAttempts) return;
            GLOG(Logging::Warning, "Requeuing %s", PathForLog(*event).c_str());
            const Status requeued = service.Enqueue(event);
            if (requeued != Status::Success) GLOG_STATUS(requeued);
            // Scored when a later pop has loaded it.
            return;
        }
        if (status != Status::Success) {
            GLOG_STATUS(status);
            return;
        }
    }

    SharedHandle<Map> trustDocument;
    Status status = event->ToDocument(&trustDocument, FileScoreParts::TrustTest);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return;
    }
    if (Trust::HasTrustLists() && Trust::IsTrusted(*trustDocument)) {
        event->SetAllowlisted();
        return;
    }

    SharedHandle<Map> exceptionDocument;
    status = event->ToDocument(&exceptionDocument, FileScoreParts::ExceptionTest);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return;
    }
    if (Allowlist::MatchesException(*exceptionDocument)) {
        event->SetAllowlisted();
        service.RememberBenign(*event);
        return;
    }

    status = event->MakeTempCopy();
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return;
    }
    // The alert of a queued file may wait for the writer's process record.
    event->SetProcessWait(false);
    status = service.ClassifyAndAct(event);
    if (status != Status::Success) {
        GLOG(Logging::Warning, "Failed to classify %s [%d]", PathForLog(*event).c_str(), status.value);
    }
}

}  // namespace

// ---- FileScoreQueue -------------------------------------------------------------------------

FileScoreQueue::FileScoreQueue(uint32_t capacity) : queue_(capacity) {}

bool FileScoreQueue::Push(const SharedHandle<FileScoreEvent>& event) {
    if (!event || event->GetScanPath().IsEmpty()) {
        GLOG_STATUS(Status::InvalidInput);
        return false;
    }
    const std::u16string path = event->GetFilePath().GetWide(true);
    ExclusiveLockGuard guard(lock_);
    if (pending_.contains(path)) {
        GLOG_STATUS(Status::AlreadyExists);
        return false;
    }
    // The path is marked first, so that an event never sits in the queue unmarked.
    try {
        pending_.insert(path);
    } catch (const std::bad_alloc&) {
        GLOG_STATUS(Status::OutOfMemory);
        return false;
    }
    if (!queue_.TryPush(event)) {
        pending_.erase(path);
        return false;
    }
    return true;
}

Status FileScoreQueue::PopBatch(std::vector<SharedHandle<FileScoreEvent>>* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const size_t before = out->size();
    if (!queue_.PopManyFor(kPopWaitMs, *out, kBatchSize) || out->size() == before) return Status::NotFound;
    ExclusiveLockGuard guard(lock_);
    for (size_t i = before; i < out->size(); ++i) {
        if ((*out)[i]) pending_.erase((*out)[i]->GetFilePath().GetWide(true));
    }
    return Status::Success;
}

void FileScoreQueue::Clear() {
    ExclusiveLockGuard guard(lock_);
    pending_.clear();
    queue_.Reset();
}

void FileScoreQueue::Stop() {
    ExclusiveLockGuard guard(lock_);
    pending_.clear();
    queue_.Stop(true);
}

bool FileScoreQueue::IsPending(const std::u16string& path) {
    SharedLockGuard guard(lock_);
    return pending_.contains(path);
}

// ---- The service's side ---------------------------------------------------------------------

Status FileScore::Enqueue(const SharedHandle<FileScoreEvent>& event) {
    if (!event) return GLOG_FAIL(Status::CorruptEvent);
    if (!queue_->Push(event)) return GLOG_FAIL(Status::QueueFull);
    return Status::Success;
}

uint32_t FileScore::WorkerMain(void* argument) {
    auto* service = static_cast<FileScore*>(argument);
    if (service == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        return static_cast<uint32_t>(Status::InvalidParameter);
    }
    while (!service->IsStopped()) {
        std::this_thread::sleep_for(kWorkerPause);
        std::vector<SharedHandle<FileScoreEvent>> batch;
        if (service->Queue().PopBatch(&batch) != Status::Success) continue;
        for (const SharedHandle<FileScoreEvent>& event : batch) {
            if (service->IsStopped()) {
                GLOG_STATUS(Status::InvalidState);
                return static_cast<uint32_t>(Status::InvalidState);
            }
            if (event) ScoreQueuedEvent(*service, event);
        }
    }
    GLOG(Logging::Info, "Shutting down file score events thread.");
    return 0;
}

}  // namespace gardelin
