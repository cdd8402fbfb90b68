#include "outputs/BulkDocument.h"

#include <new>
#include <utility>

namespace gardelin {

DocumentTexts::Kept& DocumentTexts::State() {
    // Never destroyed: documents still queued at exit are released after every static.
    static Kept* const kept = new Kept;
    return *kept;
}

std::string DocumentTexts::Take() {
    Kept& kept = State();
    std::lock_guard<std::mutex> guard(kept.lock);
    if (kept.texts.empty()) return {};
    std::string text = std::move(kept.texts.back());
    kept.texts.pop_back();
    kept.bytes -= text.capacity();
    return text;
}

void DocumentTexts::Give(std::string&& text) {
    const size_t room = text.capacity();
    // Texts within the string's own room take nothing from the heap.
    if (room <= std::string().capacity() || room > kLargestKept) return;
    text.clear();
    Kept& kept = State();
    std::lock_guard<std::mutex> guard(kept.lock);
    if (kept.bytes + room > kKeepBytes) return;
    try {
        kept.texts.push_back(std::move(text));
    } catch (const std::bad_alloc&) {
        return;  // not kept; freed with the caller's string
    }
    kept.bytes += room;
}

size_t DocumentTexts::KeptBytes() {
    Kept& kept = State();
    std::lock_guard<std::mutex> guard(kept.lock);
    return kept.bytes;
}

}  // namespace gardelin
