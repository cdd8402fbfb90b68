#include "foundation/HttpRequestOptions.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "foundation/CanonicalizePem.h"
#include "foundation/Logging.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "HttpLib";

// Whether a PEM text holds at least one block; the canonical copy may hold a key and is
// wiped before it goes.
bool HasPemBlock(const char* pem) {
    std::string canonical = CanonicalizePem::Canonicalize(pem);
    const bool found = !canonical.empty();
    OPENSSL_cleanse(canonical.data(), canonical.size());
    return found;
}

}  // namespace

HttpRequestOptions::~HttpRequestOptions() {
    for (auto* slot :
         {&url, &userAgent, &contentType, &acceptEncoding, &signature, &caCertificates, &clientCertificate,
          &clientKey, &contentEncoding, &apiKey, &userName, &password, &pinnedPublicKey}) {
        ClearText(slot);
    }
}

void HttpRequestOptions::ClearText(std::optional<std::string>* slot) {
    if (slot == nullptr || !slot->has_value()) return;
    std::string& text = **slot;
    // The whole capacity: a shorter text may have left old bytes behind its end.
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
    slot->reset();
}

Status HttpRequestOptions::SetText(const char* text, std::optional<std::string>* slot) {
    if (text == nullptr || slot == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    try {
        std::string copy(text);
        ClearText(slot);
        slot->emplace(std::move(copy));
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::ExternalFailure);
    }
    return Status::Success;
}

Status HttpRequestOptions::SetHeaderText(const char* text, std::optional<std::string>* slot) {
    if (text != nullptr && std::strpbrk(text, "\r\n") != nullptr) return GLOG_FAIL(Status::InvalidInput);
    return SetText(text, slot);
}

Status HttpRequestOptions::SetCaCertificates(const char* pem) {
    if (pem == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (!HasPemBlock(pem)) return GLOG_FAIL(Status::InvalidInput);
    return SetText(pem, &caCertificates);
}

Status HttpRequestOptions::SetClientCertificate(const char* certificatePem, const char* keyPem) {
    if (certificatePem == nullptr || keyPem == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (!HasPemBlock(certificatePem) || !HasPemBlock(keyPem)) return GLOG_FAIL(Status::InvalidInput);
    Status status = SetText(certificatePem, &clientCertificate);
    if (status != Status::Success) return status;
    status = SetText(keyPem, &clientKey);
    if (status != Status::Success) ClearText(&clientCertificate);
    return status;
}

}  // namespace gardelin
