#include "protection/RansomwareState.h"

#include "foundation/Logging.h"
#include "protection/RansomwareThreads.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "RansomwareState";

// The built-in test script. `main` checks the event table key by key and logs what it found;
// the table the host builds has no `headerBytes`, so `main` answers false for every event and
// the script never emits anything.
constexpr char kBuiltInTestScript[] = R"lua(
function main(testArg)
  if type(testArg) ~= "table" then
    return false
  end
  llog("table CONFIRMED")
  if testArg.processId == nil then return false end
  llog("processId CONFIRMED: " .. tostring(testArg.processId))
  if testArg.fileOperation == nil then return false end
  llog("fileOperation CONFIRMED: " .. tostring(testArg.fileOperation))
  if testArg.entropy == nil then return false end
  llog("entropy CONFIRMED: " .. tostring(testArg.entropy))
  if testArg.filePath == nil then return false end
  llog("filePath CONFIRMED: " .. tostring(testArg.filePath))
  if testArg.fileExtension == nil then return false end
  llog("fileExtension CONFIRMED: " .. tostring(testArg.fileExtension))
  if testArg.headerBytes == nil then return false end
  if testArg.headerBytes == nil then return false end
  llog("headerBytes CONFIRMED: " .. tostring(testArg.headerBytes))
  if testArg.filePreviousPath == nil then return false end
  llog("filePreviousPath CONFIRMED: " .. tostring(testArg.filePreviousPath))
  if testArg.filePreviousExtension == nil then return false end
  llog("filePreviousExtension CONFIRMED: " .. tostring(testArg.filePreviousExtension))
  llog("event successfully analyzed!")
  return true
end

function RemoveProcessData(processId)
  llog("[lua] RemoveProcessData invoked: " .. tostring(processId))
  return true
end

function GarbageCollect()
  llog("*** GarbageCollect INVOKED")
  llog("[lua] Current Memory Usage: " .. tostring(collectgarbage('count')))
  collectgarbage()
  llog("[lua] Cleaned Up Memory Usage: " .. tostring(collectgarbage('count')))
  return true
end

function GetGlobals()
  llog("*** GetGlobals INVOKED")
  return true
end
)lua";

}  // namespace

// ---- EventWorkQueue -----------------------------------------------------------------------

Status EventWorkQueue::Push(const SharedHandle<RansomwareFileEvent>& item) {
    condition_.Lock();
    if (stopped_) {
        condition_.Unlock();
        return GLOG_FAIL(Status::Canceled);
    }
    if (items_.size() > capacity_) {
        condition_.Unlock();
        return GLOG_FAIL(Status::QueueFull);
    }
    items_.push_back(item);
    condition_.NotifyOne();
    condition_.Unlock();
    return Status::Success;
}

Status EventWorkQueue::Pop(SharedHandle<RansomwareFileEvent>* item) {
    if (item == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    condition_.Lock();
    for (;;) {
        if (stopped_) {
            condition_.Unlock();
            item->Reset();
            return GLOG_FAIL(Status::Canceled);
        }
        if (!items_.empty()) {
            *item = std::move(items_.front());
            items_.pop_front();
            condition_.Unlock();
            return Status::Success;
        }
        (void)condition_.WaitFor(kWaitSliceMs);
    }
}

void EventWorkQueue::Stop() {
    condition_.Lock();
    stopped_ = true;
    condition_.NotifyAll();
    condition_.Unlock();
}

void EventWorkQueue::Reset() {
    condition_.Lock();
    stopped_ = false;
    condition_.Unlock();
}

void EventWorkQueue::Clear() {
    std::list<SharedHandle<RansomwareFileEvent>> dropped;
    condition_.Lock();
    dropped.swap(items_);
    condition_.Unlock();
}

void EventWorkQueue::SetCapacity(uint32_t capacity) {
    condition_.Lock();
    capacity_ = capacity;
    condition_.Unlock();
}

size_t EventWorkQueue::Size() {
    condition_.Lock();
    const size_t size = items_.size();
    condition_.Unlock();
    return size;
}

bool EventWorkQueue::IsStopped() {
    condition_.Lock();
    const bool stopped = stopped_;
    condition_.Unlock();
    return stopped;
}

// ---- RansomwarePidSet ---------------------------------------------------------------------

void RansomwarePidSet::Insert(uint32_t pid) {
    ExclusiveLockGuard guard(lock_);
    pids_.insert(pid);
}

void RansomwarePidSet::Erase(uint32_t pid) {
    ExclusiveLockGuard guard(lock_);
    pids_.erase(pid);
}

bool RansomwarePidSet::Contains(uint32_t pid) {
    SharedLockGuard guard(lock_);
    return pids_.count(pid) != 0;
}

void RansomwarePidSet::Clear() {
    ExclusiveLockGuard guard(lock_);
    pids_.clear();
}

std::set<uint32_t> RansomwarePidSet::Copy() {
    SharedLockGuard guard(lock_);
    return pids_;
}

// ---- RansomwareState ----------------------------------------------------------------------

void RansomwarePendingEvents::Add(uint32_t pid) {
    std::lock_guard guard(lock_);
    ++counts_[pid];
}

void RansomwarePendingEvents::Done(uint32_t pid) {
    std::lock_guard guard(lock_);
    const auto found = counts_.find(pid);
    if (found == counts_.end()) return;
    if (--found->second == 0) counts_.erase(found);
}

size_t RansomwarePendingEvents::Count(uint32_t pid) {
    std::lock_guard guard(lock_);
    const auto found = counts_.find(pid);
    return found == counts_.end() ? 0 : found->second;
}

void RansomwarePendingEvents::Clear() {
    std::lock_guard guard(lock_);
    counts_.clear();
}

RansomwareState::RansomwareState() {
    slot.version = kInitialScriptVersion;
    slot.text = kBuiltInTestScript;
    slot.onEmit = &MonitorFunctions::OnEmit;
    slot.emitContext = 0;
    slot.cancel = &cancelScript;
    ignoredExtensions.max_load_factor(1.0f);
    ignoredExtensions.rehash(8);
}

RansomwareState& RansomwareState::Instance() {
    static RansomwareState state;
    return state;
}

const char* RansomwareState::BuiltInTestScript() { return kBuiltInTestScript; }

std::string RansomwareState::Mode() {
    SharedLockGuard guard(stateLock);
    return mode;
}

bool RansomwareState::IsOff() {
    SharedLockGuard guard(stateLock);
    return mode == kModeOff;
}

bool RansomwareState::MbrProtection() {
    SharedLockGuard guard(stateLock);
    return mbrProtection;
}

}  // namespace gardelin
