// WinApi: the process-wide resolver of system routines bound by module and routine name
// at run time (native routines, and routines not every system version has).
//
// Lookups go to the platform's routine table (platform/WinApi.h), never to a shared
// library on disk. Each module is loaded once, on its first lookup, and stays loaded until
// the resolver is destroyed; the process-wide instance never is.
//
// A caller keeps its module name as a constant string, casts the address to the routine's
// type (or uses the typed overload) and treats -26 (InvalidFunction) as "not available on this
// system".
//
// Threads: lookups share the lock; storing a newly loaded module takes it exclusively for
// the store only, the load itself runs outside it.
#pragma once

#include <map>
#include <string>
#include <type_traits>

#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "platform/WinApi.h"

namespace gardelin {

class WinApi {
public:
    // The process-wide resolver, created on the first call (thread-safe); never empty
    // unless memory ran out at that first call.
    static SharedHandle<WinApi> Instance();

    // A resolver of its own; code uses Instance(), tests may build one to watch loads.
    WinApi() = default;
    // Unloads (under the exclusive lock) every module this resolver loaded.
    ~WinApi();
    WinApi(const WinApi&) = delete;
    WinApi& operator=(const WinApi&) = delete;

    // The routine's address in `*out`. -2 (InvalidParameter) for a null or empty module or
    // routine name, or a null out (logged); -25 (InvalidModule) when the module cannot be
    // loaded (logged with the system status); -26 (InvalidFunction) when the module lacks the
    // routine (not logged), or when the lookup fails for another reason (logged with the
    // system status). `*out` is written only on success.
    Status GetFunction(const char* module, const char* routine, Platform::Routine* out);

    // The same, cast to the caller's function pointer type.
    template <typename Function,
              typename = std::enable_if_t<std::is_pointer_v<Function> &&
                                          std::is_function_v<std::remove_pointer_t<Function>>>>
    Status GetFunction(const char* module, const char* routine, Function* out) {
        if (out == nullptr) return GetFunction(module, routine, static_cast<Platform::Routine*>(nullptr));
        Platform::Routine address = nullptr;
        const Status status = GetFunction(module, routine, &address);
        if (status == Status::Success) *out = reinterpret_cast<Function>(address);
        return status;
    }

private:
    // Module name (compared exactly) to its handle.
    std::map<std::string, Platform::ModuleHandle> modules_;
    ReadWriteMutex lock_;
};

}  // namespace gardelin
