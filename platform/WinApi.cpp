#include "platform/WinApi.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/LastError.h"
#include "platform/PeImage.h"
#include "platform/VersionResource.h"

namespace gardelin::Platform {

struct RoutineModule {
    std::string name;  // as first registered
    std::map<std::string, Routine, std::less<>> routines;
    std::atomic<uint32_t> loadCount{0};
};

namespace {

struct BuiltinRoutine {
    const char* module;
    const char* name;
    Routine routine;
};

// The platform's stand-ins for system routines bound at run time. Each facility that
// provides one adds a line to a static array returned here, e.g.
//     {"ntdll.dll", "NtQueryObject", reinterpret_cast<Routine>(&NtQueryObjectStandIn)},
std::span<const BuiltinRoutine> BuiltinRoutines() {
    static const BuiltinRoutine routines[] = {
        {"ntdll.dll", "RtlImageNtHeader", reinterpret_cast<Routine>(&RtlImageNtHeader)},
        {"Version.dll", "GetFileVersionInfoSizeExW", reinterpret_cast<Routine>(&GetFileVersionInfoSizeExW)},
        {"Version.dll", "GetFileVersionInfoExW", reinterpret_cast<Routine>(&GetFileVersionInfoExW)},
        {"Version.dll", "VerQueryValueW", reinterpret_cast<Routine>(&VerQueryValueW)},
    };
    return routines;
}

std::string FoldModuleName(const char* name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

class RoutineTable {
public:
    RoutineTable() {
        for (const BuiltinRoutine& builtin : BuiltinRoutines())
            Add(builtin.module, builtin.name, builtin.routine);
    }

    bool Add(const char* module, const char* name, Routine routine) {
        std::unique_lock lock(lock_);
        std::unique_ptr<RoutineModule>& entry = modules_[FoldModuleName(module)];
        if (!entry) {
            entry = std::make_unique<RoutineModule>();
            entry->name = module;
        }
        auto [it, inserted] = entry->routines.emplace(name, routine);
        return inserted || it->second == routine;
    }

    RoutineModule* Find(const char* module) {
        std::shared_lock lock(lock_);
        auto it = modules_.find(FoldModuleName(module));
        return it == modules_.end() ? nullptr : it->second.get();
    }

    Routine FindRoutine(RoutineModule* module, const char* name) {
        std::shared_lock lock(lock_);
        auto it = module->routines.find(std::string_view(name));
        return it == module->routines.end() ? nullptr : it->second;
    }

private:
    std::shared_mutex lock_;
    std::map<std::string, std::unique_ptr<RoutineModule>> modules_;
};

// Never destroyed: handles given out must outlive every static destructor that might
// still call through them.
RoutineTable& Table() {
    static RoutineTable* table = new RoutineTable();
    return *table;
}

bool IsEmptyName(const char* name) {
    return name == nullptr || name[0] == '\0';
}

}  // namespace

bool RegisterRoutine(const char* module, const char* name, Routine routine) noexcept {
    if (IsEmptyName(module) || IsEmptyName(name) || routine == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    try {
        if (Table().Add(module, name, routine)) return true;
        SetLastError(kErrorAlreadyExists);
    } catch (const std::bad_alloc&) {
        SetLastError(kErrorNotEnoughMemory);
    }
    return false;
}

ModuleHandle LoadModule(const char* module) noexcept {
    if (IsEmptyName(module)) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    try {
        RoutineModule* entry = Table().Find(module);
        if (entry == nullptr) {
            SetLastError(kErrorModNotFound);
            return nullptr;
        }
        entry->loadCount.fetch_add(1, std::memory_order_relaxed);
        return entry;
    } catch (const std::bad_alloc&) {
        SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
}

Routine GetRoutine(ModuleHandle module, const char* name) noexcept {
    if (module == nullptr) {
        SetLastError(kErrorInvalidHandle);
        return nullptr;
    }
    if (IsEmptyName(name)) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    Routine routine = Table().FindRoutine(module, name);
    if (routine == nullptr) SetLastError(kErrorProcNotFound);
    return routine;
}

bool FreeModule(ModuleHandle module) noexcept {
    if (module == nullptr) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    uint32_t count = module->loadCount.load(std::memory_order_relaxed);
    do {
        if (count == 0) {
            SetLastError(kErrorInvalidHandle);
            return false;
        }
    } while (!module->loadCount.compare_exchange_weak(count, count - 1, std::memory_order_relaxed));
    return true;
}

uint32_t ModuleLoadCount(const char* module) noexcept {
    if (IsEmptyName(module)) return 0;
    try {
        RoutineModule* entry = Table().Find(module);
        return entry == nullptr ? 0 : entry->loadCount.load(std::memory_order_relaxed);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

}  // namespace gardelin::Platform
