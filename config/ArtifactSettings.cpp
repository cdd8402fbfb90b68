// The artifact keys: built-in values and their state-directory settings.
#include "config/ArtifactSettings.h"

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>

#include "foundation/Logging.h"
#include "platform/StateSetting.h"

namespace gardelin::ArtifactSettings {
namespace {

constexpr char kLogSource[] = "Artifacts";

// The publisher encrypts artifacts with these same bytes.
constexpr uint8_t kBuiltInRc4Key[kRc4KeyLength] = {
    0xe9, 0xfc, 0x66, 0xe7, 0x14, 0xc5, 0x5c, 0xf9, 0x46, 0x93, 0x9b, 0x5b, 0x6b, 0x23, 0x90, 0x8f,
    0xb3, 0x04, 0x8b, 0xd2, 0x33, 0x98, 0xbf, 0xeb, 0xbd, 0xbc, 0xea, 0x68, 0xf6, 0x74, 0x07, 0x76,
    0x14, 0xaa, 0x86, 0xd6, 0x69, 0xd5, 0x28, 0x13, 0xa2, 0xb1, 0x1e, 0x76, 0xff, 0xe7, 0x25, 0x95,
    0xbc, 0x91, 0x3d, 0xc4, 0xfc, 0x74, 0x78, 0x56, 0xe5, 0x19, 0xde, 0x5d, 0x74, 0x3c, 0x6c, 0xee,
    0x2c, 0xe3, 0x67, 0x95, 0x71, 0x8e, 0xbc, 0x13, 0x78, 0x99, 0xe5, 0x00, 0x7b, 0x32, 0x2f, 0x04,
    0x04, 0xeb, 0x50, 0x66, 0xc4, 0x6b, 0x73, 0x0b, 0xee, 0x90, 0x43, 0x87, 0xb2, 0x31, 0x5c, 0x7b,
    0xfb, 0xf6, 0x8f, 0x1b, 0x23, 0x77, 0xe1, 0x5a, 0xe9, 0x18, 0xf8, 0xfe, 0xec, 0xe0, 0x06, 0xf8,
    0xa3, 0x4e, 0xde, 0x3f, 0xa9, 0x39, 0x0f, 0xd5, 0xb1, 0x06, 0x44, 0xda, 0xe1, 0xb2, 0xfe, 0x7e,
    0x1d, 0xd8, 0x7f, 0xff, 0x97, 0xf6, 0xf4, 0xdb, 0xa5, 0xb0, 0xdb, 0x4e, 0x90, 0x2c, 0x53, 0xda,
    0x5a, 0x5f, 0x1b, 0xd4, 0xe6, 0xdf, 0x05, 0xd6, 0x7b, 0xd8, 0x75, 0xa1, 0xba, 0xcf, 0x3c, 0xac,
    0x21, 0x26, 0xf5, 0x59, 0x0c, 0x4f, 0xd0, 0xce, 0x20, 0x79, 0xb7, 0x98, 0xe6, 0xce, 0x93, 0x2a,
    0x98, 0xb3, 0x24, 0x35, 0xd5, 0x5a, 0x19, 0x85, 0x73, 0x57, 0xea, 0x4b, 0x81, 0xbb, 0x99, 0x95,
    0xb3, 0x6e, 0xea, 0x18, 0x86, 0xef, 0x11, 0x47, 0x24, 0x13, 0xdf, 0x05, 0x8f, 0x52, 0x44, 0xca,
    0xf5, 0x0f, 0xad, 0x26, 0x37, 0x15, 0x68, 0x7c, 0x17, 0x4e, 0x11, 0xb2, 0x27, 0xe9, 0xff, 0x53,
    0x8d, 0xeb, 0x96, 0x7f, 0x2c, 0x42, 0xd7, 0xc6, 0x9e, 0xee, 0xaa, 0x48, 0x88, 0x5c, 0xb9, 0x7f,
    0x6b, 0x91, 0x74, 0x5b, 0x14, 0x02, 0x0b, 0x8b, 0x11, 0x79, 0xd8, 0x0f, 0x92, 0xcc, 0x74, 0x22
};

constexpr char kPemPublicKeyBegin[] = "-----BEGIN PUBLIC KEY-----";
constexpr char kPemPublicKeyEnd[] = "-----END PUBLIC KEY-----";

// Reads one setting. 0 with *found false when the file does not exist;
// -33 (InvalidConfiguration) (logged with the reason) when it is refused.
Status ReadSetting(const char* fileName, const char* what, size_t maxBytes, std::string* content, bool* found) {
    *found = false;
    std::string refusal;
    const Platform::Errno error = Platform::ReadStateSetting(fileName, what, maxBytes, content, &refusal);
    if (error == ENOENT) return Status::Success;
    if (error != 0) {
        GLOG(Logging::Error, "%s", refusal.c_str());
        return GLOG_FAIL(Status::InvalidConfiguration);
    }
    *found = true;
    return Status::Success;
}

void Wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace

// Kept on one line, as the publisher hands it out; the verifier restores the PEM lines.
const char kDefaultManifestPublicKey[] =
    "-----BEGIN PUBLIC KEY-----MIICIjANBgkqhkiG9w0BAQEFAAOCAg8AMIICCgKCAgEAoloaav+x/KAQeJXy3qS+sCqfKc81ci701y+VffJUdm6x4QHKtKTU/o9sXeoC//z6MI01qzrdHKeDItmb7D17ZA4F1c4qXC+PBgX9piknS+Q5tPeMGnLPS4I42k6fCMUwSdkab9NqeQ0+RL0us+mWnWMTa9ZFkUAYNemv2QPxNqPlpJ5rJnDE89sINrKd0dG9hc2hZl+NqQt132bstiyf0+kfYKuKa3HEX/R7rVJz4DQzNJttCy8lIKcWaBdEjsdTSauv/maLgkNYVs9myJIXu9MKOMIrs/PaCCJIUQzE7IncxcYNDQiU+hqhCSuhZCN56joMihZymGUw6EaL4F58+qjrriKfgCLsur2ZztdKYo7QF6tLkWs6KN00xUAIXl8d2K21JBUwP4T3rMZwHemMsfGqVQmaWAYo1QGLwt8iVN0I4I/PV75KPlWtg1xvYLInbbQzKLE/8qcSxa47zQWtiYIGf61JxCsLc7Hci1vADOyZsTZHNvj3Vi7gbxJALQ+ZwG1hILq5W6LBr2IfLf40vOZoKuL4rYJ2ACOjbelluvrhsbSKnKM6F1w0kUGyn4S50E3CtEs+ELRGXO4Y0Zr0edmN2Kq6I3L1QMLJ1ZSxnvxXIsumLFI1ATKc3QOYAo1ViG/zD5BQC8YdFrWYyWPkFovDxYkRxuDcYzxS42Bls/8CAwEAAQ==-----END PUBLIC KEY-----";
const char kDefaultRc4Identifier[] = "rc4-b45da20f2f47d428ac662efda30b79f0";

bool IsRc4IdentifierForm(const std::string& text) {
    if (text.size() != kRc4IdentifierLength || text.compare(0, 4, "rc4-") != 0) return false;
    for (size_t i = 4; i < text.size(); ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

Status GetManifestPublicKey(Buffer* pem) {
    if (pem == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::string content;
    bool found = false;
    const Status read = ReadSetting(kManifestKeyFileName, "artifact manifest key", kManifestKeyMaxLength, &content, &found);
    if (read != Status::Success) return read;
    if (!found) return pem->Assign(kDefaultManifestPublicKey, sizeof(kDefaultManifestPublicKey) - 1);
    const std::string_view text(content);
    if (content.size() > kManifestKeyMaxLength || text.find(kPemPublicKeyBegin) == std::string_view::npos ||
        text.find(kPemPublicKeyEnd) == std::string_view::npos) {
        GLOG(Logging::Error, "Refusing artifact manifest key %s: it is not a PEM public key of at most %zu bytes",
             kManifestKeyFileName, kManifestKeyMaxLength);
        return GLOG_FAIL(Status::InvalidConfiguration);
    }
    return pem->Assign(content.data(), content.size());
}

Status GetRc4Key(Buffer* key) {
    if (key == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    key->SetWipeOnDestroy(true);
    std::string content;
    bool found = false;
    const Status read = ReadSetting(kRc4KeyFileName, "artifact RC4 key", kRc4KeyLength, &content, &found);
    if (read != Status::Success) {
        Wipe(content);
        return read;
    }
    if (!found) return key->Assign(kBuiltInRc4Key, sizeof(kBuiltInRc4Key));
    if (content.size() != kRc4KeyLength) {
        Wipe(content);
        GLOG(Logging::Error, "Refusing artifact RC4 key %s: it does not hold exactly %zu bytes", kRc4KeyFileName,
             kRc4KeyLength);
        return GLOG_FAIL(Status::InvalidConfiguration);
    }
    const Status assigned = key->Assign(content.data(), content.size());
    Wipe(content);
    return assigned;
}

Status GetRc4Identifier(std::string* identifier) {
    if (identifier == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::string content;
    bool found = false;
    const Status read = ReadSetting(kRc4IdentifierFileName, "artifact RC4 identifier", kRc4IdentifierLength + 1,
                                    &content, &found);
    if (read != Status::Success) return read;
    if (!found) {
        *identifier = kDefaultRc4Identifier;
        return Status::Success;
    }
    if (!content.empty() && content.back() == '\n') content.pop_back();
    if (!IsRc4IdentifierForm(content)) {
        GLOG(Logging::Error, "Refusing artifact RC4 identifier %s: it is not \"rc4-\" and 32 lowercase hex digits",
             kRc4IdentifierFileName);
        return GLOG_FAIL(Status::InvalidConfiguration);
    }
    *identifier = std::move(content);
    return Status::Success;
}

}  // namespace gardelin::ArtifactSettings
