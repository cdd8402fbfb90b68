// The state of one open stream of the management-agent link, shared (SharedHandle) by the
// stream's thread and the plugin's map of live streams, so that shutdown and a newer stream
// of the same kind can cancel it.
//
// Cancel sets the cancelled flag and the context's signal and cancels the gRPC call; a call
// not started yet starts cancelled. A read or write blocked on the stream then fails, which
// ends the stream thread's loop.
//
// Threads: Cancel and IsCancelled from any thread. Writes on a `Checkin` stream go through
// Write, under the context's write lock, because its check-in and state-report threads both
// write. The stream member is set by the stream's thread before the context is shared.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>
#include <string>

#include "corvane-agent-client.grpc.pb.h"
#include "foundation/ConditionVariable.h"
#include "foundation/Mutex.h"

namespace gardelin {

class AgentStreamContext {
public:
    AgentStreamContext() = default;
    virtual ~AgentStreamContext() = default;
    AgentStreamContext(const AgentStreamContext&) = delete;
    AgentStreamContext& operator=(const AgentStreamContext&) = delete;

    void Cancel() {
        cancelled_.store(true, std::memory_order_release);
        signal_.Set();
        client_.TryCancel();
    }
    bool IsCancelled() const { return cancelled_.load(std::memory_order_acquire); }
    Signal& CancelSignal() { return signal_; }
    grpc::ClientContext& Client() { return client_; }

private:
    std::atomic<bool> cancelled_{false};
    Signal signal_;
    // Declared before the streams of the derived contexts, so it outlives them.
    grpc::ClientContext client_;
};

class ActionsStreamContext final : public AgentStreamContext {
public:
    std::unique_ptr<grpc::ClientReaderWriter<proto::ActionResponse, proto::ActionRequest>> stream;
};

class CheckinStreamContext final : public AgentStreamContext {
public:
    explicit CheckinStreamContext(std::string token) : token_(std::move(token)) {}

    const std::string& Token() const { return token_; }

    // Writes one message under the write lock; false without a stream or when the write
    // fails (stream closed or cancelled).
    bool Write(const proto::StateObserved& message) {
        MutexGuard guard(writeLock_);
        return stream != nullptr && stream->Write(message);
    }

    std::unique_ptr<grpc::ClientReaderWriter<proto::StateObserved, proto::StateExpected>> stream;

private:
    const std::string token_;
    RecursiveMutex writeLock_;
};

}  // namespace gardelin
