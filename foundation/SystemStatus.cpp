#include "foundation/SystemStatus.h"

#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "foundation/Logging.h"
#include "platform/Clock.h"
#include "platform/ThreadId.h"

namespace gardelin::SystemStatus {

namespace {

struct Slot {
    uint32_t threadId = 0;
    uint32_t inUse = 0;
    int32_t code = 0;
    int64_t time = 0;
};

struct Table {
    std::mutex lock;
    Slot slots[kSlotCount];
};

Table& TheTable() {
    static Table* table = new Table();  // never destroyed: used until the process ends
    return *table;
}

struct TextCache {
    std::shared_mutex lock;
    std::map<uint32_t, std::string> texts;  // entries are never removed
};

TextCache& TheCache() {
    static TextCache* cache = new TextCache();
    return *cache;
}

}  // namespace

void Set(int32_t code) noexcept {
    const uint32_t self = Platform::CurrentThreadId();
    const int64_t now = Platform::WallNowNs() / 1000000000LL;
    Logging::EnsureInitialized();
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.lock);
    Slot* chosen = nullptr;
    Slot* candidate = nullptr;
    int64_t candidateTime = now;
    for (Slot& slot : table.slots) {
        if (slot.threadId == self) {
            chosen = &slot;
            break;
        }
        // The last free slot in table order; when none is free, the in-use slot with the
        // oldest time (the last among equals).
        if (!slot.inUse) {
            candidate = &slot;
            candidateTime = 0;
        } else if (slot.time <= candidateTime) {
            candidate = &slot;
            candidateTime = slot.time;
        }
    }
    if (!chosen) {
        chosen = candidate ? candidate : &table.slots[kSlotCount - 1];
        chosen->threadId = self;
    }
    chosen->code = code;
    chosen->time = now;
    chosen->inUse = 1;
}

int32_t Get(int* found) noexcept {
    const uint32_t self = Platform::CurrentThreadId();
    Logging::EnsureInitialized();
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.lock);
    for (const Slot& slot : table.slots) {
        if (slot.threadId == self && slot.inUse) {
            if (found) *found = 1;
            return slot.code;
        }
    }
    if (found) *found = 0;
    return 0;
}

void ClearThread(uint32_t threadId) noexcept {
    Logging::EnsureInitialized();
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.lock);
    for (Slot& slot : table.slots) {
        if (slot.threadId == threadId) {
            slot.inUse = 0;
            slot.time = 0;
            return;
        }
    }
}

const char* ToString(int32_t code) noexcept {
    const uint32_t key = static_cast<uint32_t>(code);
    TextCache& cache = TheCache();
    {
        std::shared_lock<std::shared_mutex> guard(cache.lock);
        auto it = cache.texts.find(key);
        if (it != cache.texts.end()) return it->second.c_str();
    }
    const char* system = Platform::FormatMessage(key);
    if (!system) return "(unknown)";
    std::string text(system);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    try {
        std::unique_lock<std::shared_mutex> guard(cache.lock);
        auto [it, inserted] = cache.texts.emplace(key, std::move(text));
        return it->second.c_str();
    } catch (...) {
        return "(unknown)";
    }
}

}  // namespace gardelin::SystemStatus
