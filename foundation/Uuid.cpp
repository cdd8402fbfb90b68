#include "foundation/Uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "foundation/Logging.h"

namespace gardelin::Uuid {

namespace {

constexpr char kLogSource[] = "Uuid";

// Fills the bytes from the kernel's generator; false (errno set) when it cannot.
bool RandomBytes(uint8_t* bytes, size_t length) {
    size_t filled = 0;
    while (filled < length) {
        const ssize_t got = getrandom(bytes + filled, length - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

Status Generate(std::string* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    uint8_t bytes[16];
    if (!RandomBytes(bytes, sizeof(bytes))) return GLOG_FAIL_ERRNO(Status::ExternalFailure, errno);
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant

    static constexpr char kHex[] = "0123456789abcdef";
    char text[kTextLength];
    size_t position = 0;
    for (size_t i = 0; i < sizeof(bytes); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text[position++] = '-';
        text[position++] = kHex[bytes[i] >> 4];
        text[position++] = kHex[bytes[i] & 0x0f];
    }
    out->assign(text, kTextLength);
    return Status::Success;
}

}  // namespace gardelin::Uuid
