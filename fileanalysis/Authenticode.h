// Authenticode: whether a PE file on disk is signed, whether the signature (or a catalog that
// lists the file) is trusted, and who signed it.
//
// VerifyFile asks the trust provider ("wintrust.dll" in the platform's routine table, see
// TrustProvider.h, registered on first use) about the file's embedded signature, or, when it
// has none, about an installed catalog that lists the file's image hash, and names the
// result with the trust-status table below. GetSignerInfo reads the embedded signature's
// program name, links, signer certificate and legacy counter-signer with its signing time;
// it does not judge trust.
//
// Linux has no system catalogs: a file is trusted through a catalog only when a catalog that
// lists it is installed in ${StateDir}/catroot/.
//
// Threads: no state of its own; any thread. Callers that share a SignerInfo guard it.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Status.h"

namespace gardelin {

// One certificate of a signature (all empty when not found).
struct CertificateInfo {
    // Simple display names: the CN, else the OU, else the O, else the e-mail address.
    std::u16string issuerName;
    std::u16string subjectName;
    // Most significant byte first, each byte two lower-case digits and a blank: "0a 1b 2c ".
    std::string serialNumber;
    // "MM/DD/YYYY hh:mm" in the machine's local time; filled only in the counter-signer.
    std::string signingTime;
};

// The Authenticode result carried by every PE record; copied as a whole.
struct SignerInfo {
    std::u16string programName;
    std::u16string publisherLink;
    std::u16string moreInfoLink;
    CertificateInfo signer;
    // The time-stamping signer of a legacy counter-signature; its signing time is the
    // time of the time stamp.
    CertificateInfo counterSigner;
    // True when the file holds an embedded PKCS#7 signature.
    bool exists = false;
    // A name of the trust-status table.
    std::u16string trustStatus;
    // Set by the file object once verification and signer reading have run.
    bool checked = false;
};

namespace Authenticode {

// Always 0. The trust-status name of the file's signature, or of the catalog that lists it
// ("noSignature" when neither helps); the catalog's path when the verdict came from one,
// else empty. A status other than 0 is logged as a warning.
Status VerifyFile(const std::u16string& path, std::u16string* trustStatus, std::u16string* catalogPath);

// -2 (InvalidParameter, logged) for an empty path, a null record or a path that does not
// exist; 0 with exists false when the file holds no readable embedded signature; 0 with exists
// true and the fields filled when it does; -5 (ExternalFailure, logged with the system status)
// when the signer's or the counter-signer's certificate is not among the signature's
// certificates. Fields that could not be read keep their values.
Status GetSignerInfo(const std::u16string& path, SignerInfo* out);

// The name of a trust status: the table's name, else "errorCode_%08X" (logged as an error).
void TrustStatusName(uint32_t status, std::u16string* out);

// A quick look at the PE header: false only when the image certainly has no security
// directory (a 32- or 64-bit image with a zero address or size); every doubt (an unreadable
// or short file, an unexpected header, another machine) answers true.
bool HasEmbeddedSignature(const std::u16string& path);

}  // namespace Authenticode
}  // namespace gardelin
