#include "protection/DelayedEnrichment.h"

#include <set>
#include <string>
#include <utility>

#include "collection/ProcessCache.h"
#include "foundation/Logging.h"
#include "outputs/BrindlebaseComms.h"
#include "platform/Clock.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "DelayedAlertEnrichment";

const char* TrueFalse(bool value) {
    return value ? "true" : "false";
}

// What the process cache knows of a pid: the entry's ancestry and entity id, or, for a pid
// the tree alone still records, the smallest of the tree's entity ids.
void LookUpProcess(uint64_t pid, std::vector<std::string>* ancestry, std::string* entity) {
    // The cache is keyed by 32-bit pids; a larger value names no process.
    if (pid > UINT32_MAX) return;
    ProcessCache& cache = Cache::Instance();
    SharedHandle<ProcessCacheEntry> entry;
    if (cache.Lookup(static_cast<uint32_t>(pid), &entry, true) == Status::Success && entry) {
        if (entry->HasProcessAncestry()) *ancestry = entry->ProcessAncestry();
        if (entry->HasProcessEntityId()) *entity = entry->ProcessEntityIdValue();
        return;
    }
    std::set<std::string> ids;
    if (cache.FindTreeNode(static_cast<uint32_t>(pid), &ids) == Status::Success && !ids.empty()) {
        *entity = *ids.begin();
    }
}

}  // namespace

DelayedAlertEnrichment::DelayedAlertEnrichment() = default;

DelayedAlertEnrichment::~DelayedAlertEnrichment() {
    Stop();
}

DelayedAlertEnrichment& DelayedAlertEnrichment::Instance() {
    static DelayedAlertEnrichment instance;
    return instance;
}

bool DelayedAlertEnrichment::EnrichProcessMap(Map& map, bool withAncestry) {
    bool needAncestry = false;
    Map ext;
    if (withAncestry) {
        // `Ext` holding another class: the ancestry cannot be placed.
        if (map.GetOrAddMap("Ext", &ext) != Status::Success) return false;
        size_t count = 0;
        needAncestry = ext.GetVectorSize("ancestry", &count) != Status::Success || count == 0;
    }
    const bool needEntity = !map.HasKey("entity_id");
    if (!needAncestry && !needEntity) return true;

    uint64_t pid = 0;
    if (map.GetU64("pid", &pid) != Status::Success) return false;

    std::vector<std::string> ancestry;
    std::string entity;
    LookUpProcess(pid, &ancestry, &entity);

    if (needAncestry) {
        Status status = ext.EnsureVector("ancestry");
        Vector* vector = nullptr;
        if (status == Status::Success) status = ext.GetVector("ancestry", &vector);
        if (status == Status::Success && vector != nullptr) {
            bool appended = false;
            for (const std::string& id : ancestry) {
                if (vector->AppendString(id) == Status::Success) appended = true;
            }
            if (appended) needAncestry = false;
        } else {
            GLOG_STATUS(status);
        }
    }

    if (needEntity) {
        if (entity.empty()) return false;
        if (map.SetString("entity_id", entity) != Status::Success) return false;
        return !needAncestry;
    }
    return !needAncestry;
}

bool DelayedAlertEnrichment::Enrich(Map& alert) {
    // A missing key leaves an empty map that belongs to no document.
    Map process;
    (void)alert.GetMap("process", &process);
    Map parent;
    (void)process.GetMap("parent", &parent);
    const bool processReady = EnrichProcessMap(process, true);
    const bool parentReady = EnrichProcessMap(parent, false);
    return processReady && parentReady;
}

bool DelayedAlertEnrichment::Enrich(const SharedHandle<Map>& alert) {
    if (!alert) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return false;
    }
    return Enrich(*alert);
}

void DelayedAlertEnrichment::Enqueue(SharedHandle<Map> alert) {
    if (!alert) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return;
    }
    condition_.Lock();
    if (accepting_) {
        pending_.push_back(DelayedAlert{Platform::TickCount64(), std::move(alert)});
        woken_ = true;
        condition_.NotifyOne();
        condition_.Unlock();
        return;
    }
    condition_.Unlock();
    // No thread to hold it: complete it as far as known and send it now.
    (void)Enrich(*alert);
    (void)BrindlebaseComms::SendDocument(*alert);
}

Status DelayedAlertEnrichment::Start() {
    Stop();
    condition_.Lock();
    stop_ = false;
    woken_ = false;
    condition_.Unlock();
    const Status status = thread_.Start(&DelayedAlertEnrichment::ThreadMain, this);
    if (status != Status::Success) return GLOG_FAIL(status);
    condition_.Lock();
    accepting_ = true;
    condition_.Unlock();
    return Status::Success;
}

void DelayedAlertEnrichment::Stop() {
    condition_.Lock();
    accepting_ = false;
    condition_.Unlock();
    if (thread_.IsRunning()) {
        condition_.Lock();
        stop_ = true;
        condition_.NotifyOne();
        condition_.Unlock();
        (void)thread_.Join();
    }
    // A joined thread becomes startable again, so a plugin started anew queues again.
    if (thread_.GetState() == Thread::kStateJoined) (void)thread_.Reset();

    // What the last pass kept is sent, completed as far as the cache knows now: an alert
    // is never dropped on the way out.
    condition_.Lock();
    for (DelayedAlert& entry : pending_) {
        const bool ready = Enrich(*entry.alert);
        GLOG(Logging::Debug, "Sending alert at shutdown, ready=%s", TrueFalse(ready));
        (void)BrindlebaseComms::SendDocument(*entry.alert);
    }
    pending_.clear();
    condition_.Unlock();
}

bool DelayedAlertEnrichment::IsRunning() const {
    return thread_.IsRunning();
}

size_t DelayedAlertEnrichment::PendingCount() {
    condition_.Lock();
    const size_t count = pending_.size();
    condition_.Unlock();
    return count;
}

uint32_t DelayedAlertEnrichment::ThreadMain(void* argument) {
    return static_cast<DelayedAlertEnrichment*>(argument)->Run();
}

void DelayedAlertEnrichment::PassLocked(uint64_t now) {
    for (size_t index = 0; index < pending_.size();) {
        DelayedAlert& entry = pending_[index];
        // Every pass completes every alert, so each leaves with the best facts known then.
        const bool ready = Enrich(*entry.alert);
        const bool expired = now > entry.enqueueTime + expirySeconds_ * 1000;
        const bool over = pending_.size() > capacity_;
        if (ready || expired || over) {
            GLOG(Logging::Debug, "Sending alert because ready=%s expired=%s capacity=%s", TrueFalse(ready),
                 TrueFalse(expired), TrueFalse(over));
            (void)BrindlebaseComms::SendDocument(*entry.alert);
            pending_.erase(pending_.begin() + static_cast<ptrdiff_t>(index));
        } else {
            ++index;
        }
    }
}

uint32_t DelayedAlertEnrichment::Run() {
    uint32_t wait = 1;
    for (;;) {
        condition_.Lock();
        // A wake that came while no pass was waiting is not lost: the flag skips the wait.
        if (!woken_ && !stop_) (void)condition_.WaitFor(wait);
        woken_ = false;
        GLOG(Logging::Debug, "DelayedAlertEnrichment thread woke up");
        const bool keepGoing = !stop_;
        PassLocked(Platform::TickCount64());
        wait = pending_.empty() ? kIdleWaitMs : kBusyWaitMs;
        condition_.Unlock();
        if (!keepGoing) return 0;
    }
}

namespace DelayedEnrichment {

void SendAlert(SharedHandle<Map> alert) {
    if (!alert) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return;
    }
    DelayedAlertEnrichment::Instance().Enqueue(std::move(alert));
}

}  // namespace DelayedEnrichment

}  // namespace gardelin
