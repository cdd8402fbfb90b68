#include "driver/kernel/ExpectedInterpreters.h"

#include <utility>

namespace gardelin::driver::kernel {

void ExpectedInterpreters::Expect(uint32_t processId, File file, Clock::time_point now) {
    while (!expiries_.empty() && expiries_.front().until <= now) {
        const Expiry expired = expiries_.front();
        expiries_.pop_front();
        // The process may have exec'd again since and been expected anew: that later entry
        // outlives this expiry and stays.
        const auto found = entries_.find(expired.processId);
        if (found != entries_.end() && found->second.until <= now) entries_.erase(found);
    }
    const Clock::time_point until = now + kLifetime;
    entries_.insert_or_assign(processId, Entry{std::move(file), until});
    expiries_.push_back(Expiry{processId, until});
}

std::optional<ExpectedInterpreters::File> ExpectedInterpreters::Take(uint32_t processId, Clock::time_point now) {
    const auto found = entries_.find(processId);
    if (found == entries_.end()) return std::nullopt;
    Entry entry = std::move(found->second);
    entries_.erase(found);
    if (entry.until <= now) return std::nullopt;
    return std::move(entry.file);
}

}  // namespace gardelin::driver::kernel
