// HeldImages: keeps the image of a start that was let through held against writers for a
// short while after the answer.
//
// Before an image is judged its descriptor takes a read lease that is not given up at a break
// (platform/FileLease.h, HoldReadLease): a writer that comes while the start waits for its
// verdict waits in its open. The lease lasts while any descriptor of the open file does, and
// the driver closes its own once it has answered; but the kernel denies writes to the file
// being started only when the woken start goes on, which on a busy machine can be a while
// later. A writer that came in that gap could still put other bytes in place before they are
// loaded. Keep holds a duplicate of the descriptor for kHoldAfterAnswerMs more: a writer that
// comes meanwhile waits in its open holding write access, so a start that has not gone on by
// then fails (ETXTBSY) instead of running bytes nobody judged, and one that has gone on
// refuses the writer itself.
//
// At most kMaxHeld descriptors are kept; past that the oldest is closed early.
//
// Threads: Keep from any thread (the synchronous workers); one thread, "HeldImageThread",
// closes what is due; Start and Stop one at a time (the file score service's start and stop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "foundation/ConditionVariable.h"
#include "foundation/Status.h"
#include "foundation/Thread.h"
#include "platform/Descriptor.h"

namespace gardelin {

class HeldImages {
public:
    static constexpr uint32_t kHoldAfterAnswerMs = 100;
    static constexpr size_t kMaxHeld = 256;

    HeldImages() = default;
    ~HeldImages();
    HeldImages(const HeldImages&) = delete;
    HeldImages& operator=(const HeldImages&) = delete;

    // Starts the closing thread: 0, or the thread's failure (then nothing is kept).
    Status Start();
    // Closes everything kept at once and joins the thread.
    void Stop();
    // Keeps a duplicate of `file` (the caller's own stays the caller's) for
    // kHoldAfterAnswerMs; nothing while stopped or when it cannot be duplicated.
    void Keep(int file);
    size_t HeldForTesting();

private:
    static uint32_t Main(void* self);
    void CloseDue();

    ConditionVariable wake_;
    // Oldest first; each with its due time (TickCount64 milliseconds).
    std::deque<std::pair<uint64_t, Platform::Descriptor>> held_;
    bool running_ = false;
    bool stopping_ = false;
    std::unique_ptr<Thread> thread_;
};

}  // namespace gardelin
