#include "foundation/WinApi.h"

#include <new>

#include "foundation/Logging.h"
#include "foundation/SystemStatus.h"
#include "platform/LastError.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "WinApi";

bool IsEmptyName(const char* name) {
    return name == nullptr || name[0] == '\0';
}

}  // namespace

SharedHandle<WinApi> WinApi::Instance() {
    // Held by a handle that is never destroyed, so code running during static destruction
    // still finds its routines.
    static const SharedHandle<WinApi>* instance = new SharedHandle<WinApi>(new (std::nothrow) WinApi());
    return *instance;
}

WinApi::~WinApi() {
    ExclusiveLockGuard guard(lock_);
    // Every handle here was loaded once, so giving it back cannot fail.
    for (auto& [name, handle] : modules_) (void)Platform::FreeModule(handle);
    modules_.clear();
}

Status WinApi::GetFunction(const char* module, const char* routine, Platform::Routine* out) {
    if (IsEmptyName(module) || IsEmptyName(routine) || out == nullptr) {
        return GLOG_FAIL(Status::InvalidParameter);
    }

    Platform::ModuleHandle handle = nullptr;
    {
        SharedLockGuard guard(lock_);
        auto it = modules_.find(module);
        if (it != modules_.end()) handle = it->second;
    }

    if (handle == nullptr) {
        handle = Platform::LoadModule(module);
        if (handle == nullptr) {
            SystemStatus::Set(Platform::GetLastError());
            return GLOG_FAIL_SYSTEM(Status::InvalidModule);
        }
        Platform::ModuleHandle extra = nullptr;
        {
            ExclusiveLockGuard guard(lock_);
            auto [it, inserted] = modules_.emplace(module, handle);
            if (!inserted) {
                // Another thread stored the module meanwhile: keep its handle and give back
                // this load, so each module is held exactly once.
                extra = handle;
                handle = it->second;
            }
        }
        if (extra != nullptr) (void)Platform::FreeModule(extra);  // loaded just above
    }

    Platform::Routine address = Platform::GetRoutine(handle, routine);
    if (address == nullptr) {
        const Platform::ErrorCode error = Platform::GetLastError();
        if (error == Platform::kErrorProcNotFound) return Status::InvalidFunction;
        SystemStatus::Set(error);
        return GLOG_FAIL_SYSTEM(Status::InvalidFunction);
    }
    *out = address;
    return Status::Success;
}

}  // namespace gardelin
