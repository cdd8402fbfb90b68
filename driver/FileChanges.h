// The minifilter's write, set-information, file-system-control and cleanup paths: they
// finish the tracking the create path starts and report each file once per change of
// writer and once per create, overwrite, delete or rename; and the write path guards the
// boot sector of the first disk.
//
// Threads: writes, set-information calls and cleanups of one file run on different threads
// at once; see driver/FileContexts.h for what each context's lock guards.
#pragma once

#include <cstdint>
#include <memory>

#include "driver/DriverSettings.h"
#include "driver/FileContexts.h"
#include "driver/Messaging.h"
#include "driver/ProcessTable.h"
#include "driver/kernel/FilterManager.h"
#include "driver/kernel/Kernel.h"

namespace gardelin::driver {

// The oplock requests that mark a handle.
inline constexpr uint32_t kFsctlRequestOplockLevel1 = 0x00090000;
inline constexpr uint32_t kFsctlRequestOplockLevel2 = 0x00090004;
inline constexpr uint32_t kFsctlRequestBatchOplock = 0x00090008;
inline constexpr uint32_t kFsctlRequestFilterOplock = 0x0009005C;
inline constexpr uint32_t kFsctlRequestOplock = 0x00090240;

class FileChangeMonitor {
public:
    FileChangeMonitor(kernel::Kernel& kernel, kernel::FilterManager& filters, DriverSettings& settings,
                      ProcessTable& processes, Messaging& messaging);

    kernel::PreOperationStatus qvPreWrite(kernel::CallbackData* data, std::shared_ptr<void>* completion);
    void qvPostWrite(kernel::CallbackData* data, std::shared_ptr<void> completion);
    kernel::PreOperationStatus qvPreSetInformation(kernel::CallbackData* data, std::shared_ptr<void>* completion);
    void qvPostSetInformation(kernel::CallbackData* data, std::shared_ptr<void> completion);
    kernel::PreOperationStatus qvPreFileSystemControl(kernel::CallbackData* data);
    kernel::PreOperationStatus qvPreCleanup(kernel::CallbackData* data, std::shared_ptr<void>* completion);
    void qvPostCleanup(kernel::CallbackData* data, std::shared_ptr<void> completion);

private:
    bool IsAgent(uint32_t processId) const;
    bool IsTrusted(uint32_t processId) const;  // trust bit 0x4000: its file activity goes unreported
    uint32_t ParentOf(uint32_t processId) const;  // 0 when unknown
    // The write of a volume open on the raw first disk: the boot-sector question.
    kernel::PreOperationStatus PreBootSectorWrite(kernel::CallbackData* data, uint32_t mbrWriteCheck);

    kernel::Kernel& kernel_;
    kernel::FilterManager& filters_;
    DriverSettings& settings_;
    ProcessTable& processes_;
    Messaging& messaging_;
};

}  // namespace gardelin::driver
