#include "platform/DosDevices.h"

#include <memory>
#include <mutex>

#include "platform/LastError.h"

namespace gardelin::Platform::DosDevices {
namespace {

std::mutex g_lock;
std::shared_ptr<const Table> g_table;  // null: the Linux default, no drive letters

std::shared_ptr<const Table> CurrentTable() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_table;
}

}  // namespace

uint32_t Query(const std::u16string& name, char16_t* buffer, uint32_t capacity, ErrorCode* error) {
    ErrorCode ignored;
    ErrorCode& code = error != nullptr ? *error : ignored;
    if (buffer == nullptr) {
        code = kErrorInvalidParameter;
        return 0;
    }
    const std::shared_ptr<const Table> table = CurrentTable();
    if (!table) {
        code = kErrorFileNotFound;
        return 0;
    }
    const auto found = table->find(name);
    if (found == table->end()) {
        code = kErrorFileNotFound;
        return 0;
    }
    size_t needed = 1;
    for (const std::u16string& target : found->second) needed += target.size() + 1;
    if (needed > capacity) {
        code = kErrorInsufficientBuffer;
        return 0;
    }
    size_t at = 0;
    for (const std::u16string& target : found->second) {
        target.copy(buffer + at, target.size());
        at += target.size();
        buffer[at++] = 0;
    }
    buffer[at++] = 0;
    code = kErrorSuccess;
    return static_cast<uint32_t>(at);
}

bool HasDriveLetters() {
    const std::shared_ptr<const Table> table = CurrentTable();
    return table && !table->empty();
}

void SetTableForTesting(Table table) {
    std::shared_ptr<const Table> replacement;
    if (!table.empty()) replacement = std::make_shared<const Table>(std::move(table));
    std::lock_guard<std::mutex> guard(g_lock);
    g_table = std::move(replacement);
}

}  // namespace gardelin::Platform::DosDevices
