// The process-wide Cron for tests of code that registers Cron jobs (the synchronous-message
// manager's time-out job, which CompletionPort::Start needs): a started Cron published as
// Cron::ProcessWide for the scope's lifetime, as the run function publishes its own.
#pragma once

#include "foundation/Cron.h"

namespace gardelin::driver::testing {

class ScopedProcessCron {
public:
    ScopedProcessCron() {
        started_ = cron_.Start() == 0;
        Cron::SetProcessWide(&cron_);
    }
    ~ScopedProcessCron() {
        Cron::SetProcessWide(nullptr);
        cron_.Stop();
    }
    ScopedProcessCron(const ScopedProcessCron&) = delete;
    ScopedProcessCron& operator=(const ScopedProcessCron&) = delete;

    bool Started() const { return started_; }
    Cron& Get() { return cron_; }

private:
    Cron cron_;
    bool started_ = false;
};

}  // namespace gardelin::driver::testing
