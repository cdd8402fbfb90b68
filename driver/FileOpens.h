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

// The create path's switches, read once per open.
struct CreateSwitches {
    uint32_t fileWriteEvents = 0;
    uint32_t syncImageLoadCheck = 0;
    uint32_t syncOfficeOpenCheck = 0;
    uint32_t fileOpenMode = 0;
};

class FileOpenMonitor {
public:
    FileOpenMonitor(kernel::Kernel& kernel, kernel::FilterManager& filters, DriverSettings& settings,
                    ProcessTable& processes, Messaging& messaging, const std::atomic<bool>& unloading);

    kernel::PreOperationStatus qvPreCreate(kernel::CallbackData* data, std::shared_ptr<void>* completion);
    void qvPostCreate(kernel::CallbackData* data, std::shared_ptr<void> completion);

private:
    // False for an open that is nobody's business or that the driver must not touch; else
    // the volume's instance context in *instance.
    bool qvConcernsUs(const kernel::CallbackData& data, std::shared_ptr<InstanceContext>* instance);
    // Reports the open, or asks about it, as its classification and the switches say: true
    // when the agent's answer refuses it.
    bool qvReportOpen(const kernel::CallbackData& data, const kernel::FileNameInformation& name, uint32_t parentId,
                      uint32_t openBits, bool officeApplication, const CreateSwitches& switches);
    // An open that denies read sharing locks the agent out of the file while it is open:
    // what it is must be learnt now (into the context and *handleFlags), and a
    // delete-on-close reported before it runs. False when the file is not worth tracking.
    bool qvLearnUnsharedFile(const kernel::CallbackData& data, const kernel::FileNameInformation& name,
                             InstanceContext& instance, uint32_t parentId, uint32_t* handleFlags,
                             CreateContext* context);
    // Asks about the deletion a delete-on-close open will make: true when the question
    // reached the agent.
    bool qvReportDeleteOnClose(const kernel::CallbackData& data, const kernel::FileNameInformation& name,
                               InstanceContext& instance, uint32_t parentId, uint32_t typeBits,
                               uint32_t handleFlags);

    kernel::Kernel& kernel_;
    kernel::FilterManager& filters_;
    DriverSettings& settings_;
    ProcessTable& processes_;
    Messaging& messaging_;
    const std::atomic<bool>& unloading_;
};

}  // namespace gardelin::driver
