// NotificationCredit: how many notification records the connected agent has room for.
//
// An agent that reads its port only as fast as it has room would otherwise leave the
// driver's questions (held execs and opens) waiting in the port behind notifications it is
// not ready to take. An agent that grants credit (the NotificationCredit command, the number
// of records it can take more) is sent notifications only against that credit; each record
// sent uses one, and the agent returns them as it takes the records in. The frames waiting in
// the port are then never more than the agent can take at once, so a question never waits
// behind them. Until an agent grants any credit (an agent that does not know the command),
// notifications go out unmetered, as the port allows. The credit ends with the connection.
//
// Threads: any; Take waits on its own lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace gardelin::driver {

class NotificationCredit {
public:
    // The agent has room for `count` more records; the first grant starts the metering.
    void Grant(uint32_t count) {
        {
            std::lock_guard guard(lock_);
            metered_ = true;
            credit_ += count;
        }
        changed_.notify_all();
    }
    // One record may be sent: true at once while unmetered; else waits for a credit and uses
    // it, however long that takes (the bounded queue behind keeps the backlog meanwhile). A
    // connection that ends meanwhile ends the wait (true: the send then finds no agent);
    // `stopped` true (checked whenever WakeAll is called) ends it with false.
    template <typename Stopped>
    bool Take(Stopped&& stopped) {
        std::unique_lock guard(lock_);
        const uint64_t epoch = epoch_;
        changed_.wait(guard, [&] { return !metered_ || credit_ > 0 || epoch_ != epoch || stopped(); });
        if (epoch_ != epoch || !metered_) return true;
        if (credit_ == 0) return false;  // stopped
        --credit_;
        return true;
    }
    // Waiters look at their `stopped` again.
    void WakeAll() {
        { std::lock_guard guard(lock_); }
        changed_.notify_all();
    }
    // A record that used a credit was not sent after all: the credit is still the agent's.
    void Return() {
        {
            std::lock_guard guard(lock_);
            if (metered_) ++credit_;
        }
        changed_.notify_one();
    }
    // The connection began or ended: unmetered, nothing granted, waiters released.
    void Reset() {
        {
            std::lock_guard guard(lock_);
            metered_ = false;
            credit_ = 0;
            ++epoch_;
        }
        changed_.notify_all();
    }
    bool Metered() const {
        std::lock_guard guard(lock_);
        return metered_;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool metered_ = false;
    uint64_t credit_ = 0;
    uint64_t epoch_ = 0;
};

}  // namespace gardelin::driver
