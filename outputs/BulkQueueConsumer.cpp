#include "outputs/BulkQueueConsumer.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <map>
#include <vector>

#include "foundation/Logging.h"
#include "platform/Clock.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "BulkQueueConsumer";

// The logged documents the store accepted that lie behind a document still waiting for a
// retry: the resume point may pass them only once everything taken before them is done.
class ResumePoint {
public:
    // Takes in what the store accepted in the last exchange and says the id to record now,
    // if the point moved: the newest accepted logged document older than every logged
    // document still pending.
    bool Advance(const BulkDocumentList& accepted, const BulkDocumentList& pending, std::string* id) {
        std::vector<uint64_t> waiting;
        for (const auto& document : pending) {
            if (IsLoggedStream(document->index) && !document->unlogged) waiting.push_back(document->sequence);
        }
        std::sort(waiting.begin(), waiting.end());
        const uint64_t frontier = waiting.empty() ? std::numeric_limits<uint64_t>::max() : waiting.front();
        // Of the accepted documents before the frontier only the newest can be recorded: they
        // are never held, the common case (nothing waits) costs no entry at all.
        const BulkDocument* newest = nullptr;
        for (const auto& document : accepted) {
            // Documents sent around a failing document log were never logged: the resume
            // point must never name them.
            if (!IsLoggedStream(document->index) || document->unlogged) continue;
            if (document->sequence >= frontier) {
                accepted_[document->sequence] = document->id;
            } else if (newest == nullptr || document->sequence > newest->sequence) {
                newest = document.Get();
            }
        }
        const auto end = accepted_.lower_bound(frontier);
        bool moved = false;
        if (end != accepted_.begin()) {
            const auto held = std::prev(end);
            if (newest == nullptr || held->first > newest->sequence) {
                *id = held->second;
                moved = true;
            }
        }
        if (!moved && newest != nullptr) {
            *id = newest->id;
            moved = true;
        }
        accepted_.erase(accepted_.begin(), end);
        // Between two waiting documents only the newest accepted one can ever be recorded.
        auto gap = waiting.begin();
        for (auto entry = accepted_.begin(); entry != accepted_.end();) {
            while (gap != waiting.end() && *gap < entry->first) ++gap;
            auto following = std::next(entry);
            const bool sameGap = following != accepted_.end() &&
                                 (gap == waiting.end() || following->first < *gap);
            entry = sameGap ? accepted_.erase(entry) : following;
        }
        return moved;
    }

private:
    std::map<uint64_t, std::string> accepted_;
};

class Consumer {
public:
    explicit Consumer(BulkQueueConsumer::Context& context) : context_(context) {}

    void Run() {
        for (;;) {
            Pass();
            if (context_.stop->IsSet()) break;
            if (context_.draining.load()) {
                if (pending_.empty() && context_.queue->Size() == 0) break;
                if (RemainingDrainMs() == 0 || drainFailed_) break;
            }
        }
        const size_t left = pending_.size() + context_.queue->Size();
        if (left != 0) GLOG(Logging::Notice, "Stopping with %zu documents not sent", left);
        GLOG(Logging::Info, "Total documents created : %zu", total_);
        client_.Reset();
    }

private:
    uint32_t RemainingDrainMs() const {
        const int64_t left = context_.drainDeadlineMs.load() - Platform::MonotonicNowMs();
        return left <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(left, 0xFFFFFFF0));
    }

    void Wait(uint32_t milliseconds) {
        if (context_.draining.load()) milliseconds = std::min(milliseconds, RemainingDrainMs());
        if (milliseconds != 0) context_.stop->Wait(milliseconds);
    }

    // Reads the process-wide client; true when it is not the one held.
    bool ClientReplaced() {
        context_.outputCondition->Lock();
        const bool replaced = context_.client->Get() != client_.Get();
        context_.outputCondition->Unlock();
        return replaced;
    }

    void Failed(uint32_t leastWaitMs) {
        // A store that fails while the agent stops is not waited for: what is left stays in
        // the document log for the next start.
        if (context_.draining.load()) {
            drainFailed_ = true;
            return;
        }
        ++failures_;
        ++outageFailures_;
        const uint32_t wait = std::max(leastWaitMs, BulkQueueConsumer::BackoffMs(context_.timing, failures_));
        GLOG(Logging::Info, "Retrying in %u ms after %u failed attempts", wait, failures_);
        Wait(wait);
    }

    void Pass() {
        context_.outputCondition->Lock();
        if (context_.client->Get() != client_.Get()) {
            GLOG(Logging::Info, "Setting new Brindlebase client");
            client_ = *context_.client;
            needCheck_ = true;
            failures_ = 0;
        }
        const size_t batchMax = context_.batchMax;
        context_.outputCondition->Unlock();

        if (!client_) {
            if (context_.draining.load()) drainFailed_ = true;
            GLOG(Logging::Notice, "No valid comms client available");
            Wait(context_.timing.retryWaitMs);
            return;
        }
        if (needCheck_) {
            if (!client_->HealthCheck()) {
                GLOG(Logging::Notice, "Brindlebase connection is down");
                Failed(context_.timing.retryWaitMs);
                return;
            }
            needCheck_ = false;
        }

        size_t room = 0;
        if (pending_.size() >= batchMax) {
            GLOG(Logging::Notice, "The number of left over documents to be sent (%zu) is equal the max setting (%zu)",
                 pending_.size(), batchMax);
        } else {
            room = batchMax - pending_.size();
        }
        const size_t before = pending_.size();
        if (pending_.empty()) {
            context_.queue->PopMany(pending_, room);
        } else if (room != 0) {
            context_.queue->TryPopMany(pending_, room);
        }
        for (size_t i = before; i < pending_.size(); ++i) pending_[i]->sequence = ++taken_;

        if (ClientReplaced()) {
            GLOG(Logging::Info, "Reconfigure detected, refreshing Brindlebase client");
            needCheck_ = true;
        }
        if (needCheck_) {
            GLOG(Logging::Info, "Need to check client connection");
            return;
        }
        if (pending_.empty()) {
            GLOG(Logging::Info, "No data to send");
            return;
        }

        client_->SetRequestTimeout(context_.draining.load() ? std::max<uint32_t>(RemainingDrainMs(), 1) : 0);
        BulkDocumentList setAside;
        const Status sent = client_->SendBulk(pending_, accepted_, &setAside);
        if (sent != Status::Success) {
            needCheck_ = true;
            GLOG(Logging::Info, "Failed to send using bulk api");
            Failed(0);
            return;
        }

        size_t dropped = setAside.size();
        for (const auto& document : setAside) {
            GLOG(Logging::Debug, "Dropping rejected document: (%s)", document->json.c_str());
        }
        for (auto it = pending_.begin(); it != pending_.end();) {
            if ((*it)->rejected) {
                GLOG(Logging::Debug, "Dropping rejected document: (%s)", (*it)->json.c_str());
                it = pending_.erase(it);
                ++dropped;
            } else {
                ++it;
            }
        }
        std::array<size_t, kLastDataStream - kFirstDataStream + 1> counts{};
        for (const auto& document : accepted_) {
            const auto index = static_cast<int32_t>(document->index);
            if (index >= kFirstDataStream && index <= kLastDataStream) ++counts[index - kFirstDataStream];
        }
        std::string id;
        if (resume_.Advance(accepted_, pending_, &id) && id != lastWritten_) {
            if (context_.writeLastDocumentId) context_.writeLastDocumentId(id);
            lastWritten_ = id;
        }
        const size_t sentCount = accepted_.size();
        total_ += sentCount;
        GLOG(Logging::Debug, "Sent %zu documents to Brindlebase", sentCount);
        accepted_.clear();
        std::string name;
        for (int32_t index = kFirstDataStream; index <= kLastDataStream; ++index) {
            if (client_->IndexName(static_cast<DataStreamIndex>(index), &name, false) != Status::Success) continue;
            GLOG(Logging::Debug, "Sent %zu documents to %s", counts[index - kFirstDataStream], name.c_str());
        }

        if (sentCount == 0 && dropped == 0 && !pending_.empty()) {
            // The store answered but took nothing: sending the same batch again at once
            // would only add to its load.
            Failed(0);
        } else {
            failures_ = 0;
            if (outageFailures_ != 0) {
                // The one line that closes an outage's "connection is down" and "Retrying in"
                // lines: the store takes documents again.
                GLOG(Logging::Notice, "Delivery to Brindlebase resumed after %u failed attempts", outageFailures_);
                outageFailures_ = 0;
            }
        }
    }

    BulkQueueConsumer::Context& context_;
    SharedHandle<DocumentStoreClient> client_;
    BulkDocumentList pending_;
    BulkDocumentList accepted_;
    ResumePoint resume_;
    std::string lastWritten_;
    size_t total_ = 0;
    uint64_t taken_ = 0;
    uint32_t failures_ = 0;
    // The failures since documents last reached the store (a new client does not reset it).
    uint32_t outageFailures_ = 0;
    bool needCheck_ = true;
    bool drainFailed_ = false;
};

}  // namespace

uint32_t BulkQueueConsumer::BackoffMs(const Timing& timing, uint32_t failures) {
    if (failures == 0) return 0;
    uint64_t wait = timing.backoffFirstMs;
    for (uint32_t i = 1; i < failures && wait < timing.backoffMaxMs; ++i) wait *= 2;
    return static_cast<uint32_t>(std::min<uint64_t>(wait, timing.backoffMaxMs));
}

uint32_t BulkQueueConsumer::ThreadMain(void* argument) {
    auto* context = static_cast<Context*>(argument);
    if (context == nullptr || context->queue == nullptr || context->stop == nullptr ||
        context->outputCondition == nullptr || context->client == nullptr || context->batchMax == 0) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return 0;
    }
    Consumer(*context).Run();
    return 0;
}

void BulkQueueConsumer::BeginDrain(Context& context, uint32_t milliseconds) {
    context.drainDeadlineMs.store(Platform::MonotonicNowMs() + milliseconds);
    context.draining.store(true);
    if (context.queue != nullptr) context.queue->Stop(false);
    // Cuts a wait in progress short; the thread then looks at the deadline.
    if (context.stop != nullptr) context.stop->Notify();
}

}  // namespace gardelin
