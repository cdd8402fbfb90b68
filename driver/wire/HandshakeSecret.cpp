#include "driver/wire/HandshakeSecret.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>

#include "driver/wire/Endpoints.h"
#include "platform/StateSetting.h"

namespace gardelin::driver {

namespace {

// The secret of an installation that has not set its own. Both programs carry this same
// value; it is written here once and never anywhere else.
constexpr HandshakeSecret kBuiltInSecret = {
    0x1C, 0xB4, 0x67, 0x88, 0x25, 0x0B, 0xE6, 0x1A, 0x1D, 0xD6, 0xE3, 0xE4, 0x04, 0x7C, 0xE8, 0x7B,
    0x35, 0x7F, 0x84, 0x95, 0x22, 0x79, 0x88, 0xCA, 0xE5, 0xBE, 0x58, 0x87, 0x8A, 0x1C, 0xC8, 0x15,
};

}  // namespace

int LoadHandshakeSecret(HandshakeSecret* secret, std::string* refusal) {
    if (secret == nullptr) return EINVAL;
    std::string content;
    const Platform::Errno error =
        Platform::ReadStateSetting(kHandshakeSecretFileName, "handshake secret", secret->size(), &content, refusal);
    if (error == ENOENT) {
        *secret = kBuiltInSecret;
        return 0;
    }
    if (error != 0) return error.Value();
    if (content.size() != secret->size()) {
        OPENSSL_cleanse(content.data(), content.size());
        if (refusal != nullptr) {
            *refusal = "Refusing handshake secret " + HandshakeSecretPath() + ": it does not hold exactly 32 bytes";
        }
        return EINVAL;
    }
    std::copy(content.begin(), content.end(), secret->begin());
    OPENSSL_cleanse(content.data(), content.size());
    return 0;
}

bool ProofsEqual(const uint8_t* a, const uint8_t* b, size_t length) noexcept {
    if (length == 0) return true;
    if (a == nullptr || b == nullptr) return false;
    return CRYPTO_memcmp(a, b, length) == 0;
}

}  // namespace gardelin::driver
