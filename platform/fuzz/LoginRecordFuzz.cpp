// Fuzzes the reading of login accounting files: a stream of records goes through Parse and
// the session tracker as the login-records feed takes them, and every entry made is
// rendered as XML. No crash, no read outside the bytes, text fields within their sizes.
//
// Input: one byte whose bits say which of the records come from the failed-logon file
// (bit i % 8 for record i), then records of kRecordSize bytes; a short tail must be
// refused as a bad length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/EventChannel.h"
#include "platform/LastError.h"
#include "platform/LoginRecords.h"

namespace {

bool Fits(const std::string& text, size_t size) {
    return text.size() <= size && text.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace LoginRecords = gardelin::Platform::LoginRecords;
    namespace EventChannel = gardelin::Platform::EventChannel;
    constexpr size_t kMaxRecords = 64;
    if (size == 0) return 0;
    const uint8_t failedBits = data[0];
    ++data;
    --size;
    LoginRecords::SessionTracker tracker;
    for (size_t index = 0; index < kMaxRecords && size > 0; ++index) {
        const size_t length = size < LoginRecords::kRecordSize ? size : LoginRecords::kRecordSize;
        LoginRecords::Record record;
        const gardelin::Platform::ErrorCode result = LoginRecords::Parse(data, length, &record);
        if (length != LoginRecords::kRecordSize) {
            if (result != gardelin::Platform::kErrorBadLength) std::abort();
            break;
        }
        data += length;
        size -= length;
        if (result != 0) {
            if (result != gardelin::Platform::kErrorInvalidData) std::abort();
            continue;
        }
        if (record.type < LoginRecords::kEmpty || record.type > LoginRecords::kAccounting) std::abort();
        if (!Fits(record.line, 32) || !Fits(record.id, 4) || !Fits(record.user, 32) || !Fits(record.host, 256)) {
            std::abort();
        }
        EventChannel::Entry entry;
        const bool failed = (failedBits >> (index % 8)) & 1;
        if (!tracker.ToEntry(record, failed, &entry)) continue;
        const uint16_t id = entry.system.eventId.value_or(0);
        if (id != 4624 && id != 4634 && id != 4625) std::abort();
        if (failed != (id == 4625)) std::abort();
        const std::u16string xml = EventChannel::RenderXml(entry);
        if (xml.rfind(u"<Event", 0) != 0) std::abort();
    }
    return 0;
}
