// TlsConfig: the TLS options of one outgoing connection (the artifact downloads, the
// document-store output), read from a key prefix of the policy.
//
// A copyable value. The defaults verify the peer's chain and its host name; only the policy
// turns either off ("<prefix>.verification_mode" "certificate" or "none"), and doing so is
// logged at warning level. Trusted authorities, client key and certificate are PEM texts in
// which every block ends in a line end.
//
// Threads: no shared state; the caller owns the object.
#pragma once

#include <string>

#include "datamodel/Map.h"
#include "foundation/Status.h"

namespace gardelin {

class TlsConfig {
public:
    // Verify the server's certificate chain.
    bool verifyPeer = true;
    // Verify the server's name against its certificate.
    bool verifyHostname = true;
    // Pin of the certificate authority (SHA-256 text as configured).
    std::string caSha256;
    // PEM text of every trusted authority.
    std::string certificateAuthorities;
    // PEM text of the client key.
    std::string key;
    // PEM text of the client certificate.
    std::string certificate;

    // Reads "<prefix>.verification_mode", ".certificate_authorities[n]", ".key",
    // ".certificate" and ".ca_sha256" over the defaults, the system's root certificates
    // appended to the authorities. An unrecognised verification mode keeps full verification
    // and is -33 (InvalidConfiguration) with "Invalid TLS validation configuration" in
    // *errorText (for the caller to record); otherwise 0.
    Status Read(const Map& document, const std::string& prefix, Map& policyResponse, std::string* errorText);

    // Appends the PEM text of the system's root certificates to the authorities (a warning
    // when they cannot be read).
    void AppendSystemRoots();

    // Appends to target the contents of the file that value names or, when it names none,
    // value as canonical PEM text; the target then ends in a line end. Value that is neither
    // is logged ("Invalid PEM or path: ...") and leaves the target unchanged.
    static void AddCertificateAuthority(std::string& target, const std::string& value);

    // The verification flags and the CA pin (info).
    void Log() const;
};

}  // namespace gardelin
