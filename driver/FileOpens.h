// The minifilter's create path: which opens are reported or asked about, which start the
// tracking of a file, and the check before an executable is opened for execution with its
// cache of clean verdicts.
//
// The cache: a stream's clean-verdict time is valid while it is at or after the verdict
// epoch. An answer is cached only when the epoch has not moved since the question was
// asked, and it is stamped with the tick count of the question, so a verdict asked before
// a ResetVerdictEpoch never lands after it, even when the reset slips in while the answer
// is being stored.
//
// Threads: pre- and post-create run on the opening thread, many at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "driver/DriverSettings.h"
#include "driver/FileContexts.h"
#include "driver/Messaging.h"
#include "driver/ProcessTable.h"
#include "driver/kernel/FilterManager.h"
#include "driver/kernel/Kernel.h"

namespace gardelin::driver {

class FileOpenMonitor {
public:
    FileOpenMonitor(kernel::Kernel& kernel, kernel::FilterManager& filters, DriverSettings& settings,
                    ProcessTable& processes, Messaging& messaging, const std::atomic<bool>& unloading);

    kernel::PreOperationStatus qvPreCreate(kernel::CallbackData* data, std::shared_ptr<void>* completion);
    void qvPostCreate(kernel::CallbackData* data, std::shared_ptr<void> completion);

private:
    kernel::Kernel& kernel_;
    kernel::FilterManager& filters_;
    DriverSettings& settings_;
    ProcessTable& processes_;
    Messaging& messaging_;
    const std::atomic<bool>& unloading_;
};

}  // namespace gardelin::driver
