// Certificates: the certificates of the system's "ROOT" stores as one PEM bundle, for the
// HTTPS connections that trust the system's roots beside their configured authorities.
//
// The root stores of all eight store locations are read (platform/CertificateStore.h), every
// certificate turned into its PEM text, and duplicates removed: a root present in several
// locations appears once. The bundle is ordered by encoding kind and PEM text, not by store
// or enumeration order, so the same set of roots always gives the same text.
//
// Threads: no state of its own; safe from any thread. The bundle is built anew on each call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

// One certificate of a root store.
struct CertificateRecord {
    // 1 for X.509 ASN.1 encoding, 2 for PKCS #7, 0 otherwise.
    int32_t encodingKind = 0;
    // Base64 between "-----BEGIN CERTIFICATE-----" and "-----END CERTIFICATE-----" lines,
    // 64 characters a line, every line ending "\r\n".
    std::string pem;
};

// Orders by encoding kind, then PEM text byte-wise.
bool operator<(const CertificateRecord& left, const CertificateRecord& right);
bool operator==(const CertificateRecord& left, const CertificateRecord& right);

using CertificateCollection = std::vector<SharedHandle<CertificateRecord>>;

namespace Certificates {

// The PEM texts of every root certificate, in collection order, each ending in a line end.
// -7 "Not found" when there is none; the output is replaced only on success.
Status GetRootCertificatesPem(std::string* out);

// Collects every certificate of the "ROOT" stores of the eight store locations, sorted and
// without duplicates. A store that does not open or a certificate that cannot be converted is
// skipped with its log line; -6 (OutOfMemory) when a record cannot be allocated. The output is
// replaced only on success.
Status CollectRootCertificates(CertificateCollection* out);

}  // namespace Certificates
}  // namespace gardelin
