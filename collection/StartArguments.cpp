#include "collection/StartArguments.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Clock.h"

namespace gardelin::StartArguments {

namespace {

// Enough for the starts of a storm that the events queue has not enriched yet.
constexpr size_t kKept = 8192;
constexpr int64_t kKeptMs = 60000;

struct Entry {
    uint32_t pid = 0;
    uint64_t creationTime = 0;
    std::u16string imagePath;
    Arguments arguments;
    int64_t toldMs = 0;
    bool taken = false;
};

struct Table {
    std::mutex lock;
    std::condition_variable told;
    // In the order told; the oldest go first.
    std::deque<Entry> entries;
    // Per pid, the positions (counted from the first ever told) of its entries.
    std::unordered_map<uint32_t, std::vector<uint64_t>> byPid;
    uint64_t firstPosition = 0;
    bool any = false;

    void DropOldest() {
        const Entry& oldest = entries.front();
        auto found = byPid.find(oldest.pid);
        if (found != byPid.end()) {
            auto& positions = found->second;
            std::erase(positions, firstPosition);
            if (positions.empty()) byPid.erase(found);
        }
        entries.pop_front();
        ++firstPosition;
    }

    // The entry told for the start, most recent first: the one of its image, else the only one
    // told of its process (the image named through a link, by a path the exec was given, where
    // the start's record names the file itself).
    Entry* Find(uint32_t pid, uint64_t creationTime, const std::u16string& imagePath) {
        const auto found = byPid.find(pid);
        if (found == byPid.end()) return nullptr;
        Entry* only = nullptr;
        size_t ofProcess = 0;
        for (auto position = found->second.rbegin(); position != found->second.rend(); ++position) {
            Entry& entry = entries[static_cast<size_t>(*position - firstPosition)];
            if (entry.creationTime != creationTime) continue;
            ++ofProcess;
            if (entry.taken) continue;
            if (entry.imagePath == imagePath) return &entry;
            only = &entry;
        }
        return ofProcess == 1 ? only : nullptr;
    }
};

Table& Instance() {
    static Table* table = new Table();  // used by threads that may outlive static destruction
    return *table;
}

}  // namespace

void Tell(uint32_t pid, uint64_t creationTime, std::u16string imagePath, Arguments arguments) {
    Table& table = Instance();
    const int64_t now = Platform::MonotonicNowMs();
    {
        std::lock_guard guard(table.lock);
        while (!table.entries.empty() &&
               (table.entries.size() >= kKept || now - table.entries.front().toldMs > kKeptMs))
            table.DropOldest();
        table.byPid[pid].push_back(table.firstPosition + table.entries.size());
        table.entries.push_back(Entry{pid, creationTime, std::move(imagePath), std::move(arguments), now, false});
        table.any = true;
    }
    table.told.notify_all();
}

bool Told() {
    Table& table = Instance();
    std::lock_guard guard(table.lock);
    return table.any;
}

std::optional<Arguments> Take(uint32_t pid, uint64_t creationTime, const std::u16string& imagePath, uint32_t waitMs) {
    Table& table = Instance();
    std::unique_lock guard(table.lock);
    Entry* entry = nullptr;
    const auto found = [&] { return (entry = table.Find(pid, creationTime, imagePath)) != nullptr; };
    if (!found() && waitMs != 0) table.told.wait_for(guard, std::chrono::milliseconds(waitMs), found);
    if (entry == nullptr) return std::nullopt;
    entry->taken = true;
    return std::move(entry->arguments);
}

void Clear() {
    Table& table = Instance();
    std::lock_guard guard(table.lock);
    table.entries.clear();
    table.byPid.clear();
    table.firstPosition = 0;
    table.any = false;
}

}  // namespace gardelin::StartArguments
