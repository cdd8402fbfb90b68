#include "foundation/Certificates.h"

#include <algorithm>
#include <new>

#include "foundation/Logging.h"
#include "platform/CertificateStore.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "Certificates";

namespace Store = Platform::CertificateStore;

// The locations in the order they are read.
constexpr uint32_t kLocations[] = {
    Store::kCurrentService,
    Store::kCurrentUser,
    Store::kCurrentUserGroupPolicy,
    Store::kLocalMachine,
    Store::kLocalMachineEnterprise,
    Store::kLocalMachineGroupPolicy,
    Store::kServices,
    Store::kUsers,
};

int32_t EncodingKind(uint32_t encodingType) {
    if (encodingType == Store::kX509AsnEncoding) return 1;
    if (encodingType == Store::kPkcs7AsnEncoding) return 2;
    return 0;
}

// The certificate's PEM text, as the system's binary-to-string conversion writes it; false
// (logged) when it cannot be converted.
bool ConvertCertificate(const Store::Certificate& certificate, std::string* pem) {
    uint32_t length = 0;
    if (Store::BinaryToString(certificate.encoded.data(), certificate.encoded.size(),
                              Store::kStringBase64Header, nullptr, &length) != 0 ||
        length == 0) {
        GLOG(Logging::Error, "Failed to convert certificate from binary format");
        return false;
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    uint32_t written = static_cast<uint32_t>(text.size());
    if (Store::BinaryToString(certificate.encoded.data(), certificate.encoded.size(),
                              Store::kStringBase64Header, text.data(), &written) != 0 ||
        written > length) {
        GLOG(Logging::Error, "Failed to convert certificate to binary format");
        return false;
    }
    text.resize(written);
    pem->swap(text);
    return true;
}

// Inserts in order; an equal record already present means the new one is dropped.
void Insert(CertificateCollection& collection, SharedHandle<CertificateRecord> record) {
    auto position =
        std::lower_bound(collection.begin(), collection.end(), record,
                         [](const SharedHandle<CertificateRecord>& left,
                            const SharedHandle<CertificateRecord>& right) { return *left < *right; });
    if (position != collection.end() && **position == *record) return;
    collection.insert(position, std::move(record));
}

// Reads one opened store into the collection; -6 (OutOfMemory) when a record cannot be
// allocated.
Status CollectStore(const Store::SystemStore& store, CertificateCollection& collection) {
    for (const Store::Certificate& certificate : store.Certificates()) {
        if (certificate.encoded.empty()) continue;
        SharedHandle<CertificateRecord> record = MakeShared<CertificateRecord>();
        if (!record) return GLOG_FAIL(Status::OutOfMemory);
        record->encodingKind = EncodingKind(certificate.encodingType);
        if (!ConvertCertificate(certificate, &record->pem)) continue;
        Insert(collection, std::move(record));
    }
    return Status::Success;
}

}  // namespace

bool operator<(const CertificateRecord& left, const CertificateRecord& right) {
    if (left.encodingKind != right.encodingKind) return left.encodingKind < right.encodingKind;
    return left.pem < right.pem;
}

bool operator==(const CertificateRecord& left, const CertificateRecord& right) {
    return left.encodingKind == right.encodingKind && left.pem == right.pem;
}

namespace Certificates {

Status CollectRootCertificates(CertificateCollection* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    CertificateCollection collection;
    try {
        for (uint32_t location : kLocations) {
            Store::SystemStore store;
            if (store.Open(location | Store::kOpenExistingFlag | Store::kReadOnlyFlag, "ROOT") != 0) {
                GLOG(Logging::Warning, "Skipping store location %u", static_cast<unsigned>(location));
                continue;
            }
            const Status status = CollectStore(store, collection);
            if (store.Close(Store::kCloseForceFlag) != 0) {
                GLOG(Logging::Error, "Failed to close certificate store");
            }
            if (status != Status::Success) return status;
        }
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    GLOG(Logging::Info, "Number of certificates: %u", static_cast<unsigned>(collection.size()));
    out->swap(collection);
    return Status::Success;
}

Status GetRootCertificatesPem(std::string* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    CertificateCollection collection;
    Status status = CollectRootCertificates(&collection);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (collection.empty()) return GLOG_FAIL(Status::NotFound);
    try {
        std::string bundle;
        for (const SharedHandle<CertificateRecord>& record : collection) {
            bundle += record->pem;
            if (record->pem.empty() || record->pem.back() != '\n') bundle += '\n';
        }
        out->swap(bundle);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

}  // namespace Certificates
}  // namespace gardelin
