// System certificate stores, read-only, and the base64-with-header text of a certificate.
//
// Each store location has one "ROOT" store, kept as a PEM file:
//   local machine (0x20000)      the system's CA bundle ${root}/etc/ssl/certs/ca-certificates.crt
//   every other location         ${StateDir}/certstores/<location name>.pem, the location names
//                                being those of LocationName ("current-user", "services", ...)
// As every location has a ROOT store, a missing file is an existing, empty store; a file that
// cannot be read (any other error) is a store that does not open. Certificates are read with
// OpenSSL (PEM blocks "CERTIFICATE", "X509 CERTIFICATE" and "TRUSTED CERTIFICATE") and kept in
// their DER encoding; blocks that do not parse as certificates, and blocks of other kinds, are
// left out. Only "ROOT" (in any case) names a store here; another name does not exist.
//
// Routines return Win32 codes (0 on success). A SystemStore is owned by one thread at a time;
// distinct stores may be used on any threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ErrorCode.h"

namespace gardelin::Platform::CertificateStore {

// Store locations (the location bits of the open flags).
inline constexpr uint32_t kCurrentUser = 0x10000;
inline constexpr uint32_t kLocalMachine = 0x20000;
inline constexpr uint32_t kCurrentService = 0x40000;
inline constexpr uint32_t kServices = 0x50000;
inline constexpr uint32_t kUsers = 0x60000;
inline constexpr uint32_t kCurrentUserGroupPolicy = 0x70000;
inline constexpr uint32_t kLocalMachineGroupPolicy = 0x80000;
inline constexpr uint32_t kLocalMachineEnterprise = 0x90000;
inline constexpr uint32_t kLocationMask = 0x00FF0000;

// Open flags beside the location; the stores here are always read-only and never created.
inline constexpr uint32_t kOpenExistingFlag = 0x4000;
inline constexpr uint32_t kReadOnlyFlag = 0x8000;
// Close flag: close even with certificates still referenced.
inline constexpr uint32_t kCloseForceFlag = 0x1;

// Certificate encoding types.
inline constexpr uint32_t kX509AsnEncoding = 0x1;
inline constexpr uint32_t kPkcs7AsnEncoding = 0x10000;

// BinaryToString formats.
inline constexpr uint32_t kStringBase64Header = 0x0;

// The name of a location ("current-user", "local-machine", ...); empty for an unknown one.
std::string LocationName(uint32_t location);

// The file holding the store `name` at `location`; empty when there is no such store.
std::string StorePath(uint32_t location, const std::string& name);

// One certificate of a store.
struct Certificate {
    uint32_t encodingType = kX509AsnEncoding;
    std::vector<uint8_t> encoded;
};

// A system store opened read-only.
class SystemStore {
public:
    SystemStore() = default;
    SystemStore(const SystemStore&) = delete;
    SystemStore& operator=(const SystemStore&) = delete;
    ~SystemStore() = default;

    // Opens the store `name` at the location given in `flags`: 87 for an unknown location,
    // 2 for a store that does not exist, the file's error when it cannot be read. A store
    // already open is closed first.
    ErrorCode Open(uint32_t flags, const std::string& name);
    bool IsOpen() const noexcept { return open_; }
    // The certificates in file order (empty when the store is not open).
    const std::vector<Certificate>& Certificates() const noexcept { return certificates_; }
    // 6 when the store is not open.
    ErrorCode Close(uint32_t flags);

private:
    bool open_ = false;
    std::vector<Certificate> certificates_;
};

// Writes `data` as text in the given format, as the system's binary-to-string conversion
// does. Base64-with-header: "-----BEGIN CERTIFICATE-----\r\n", base64 lines of 64 characters
// each ending "\r\n", "-----END CERTIFICATE-----\r\n".
// - out null: *length becomes the characters needed, terminating zero included.
// - out given: *length is its capacity in characters; on success the text and a zero are
//   written and *length becomes the number of characters without the zero; 234 when the
//   capacity is too small.
// 87 for empty data, an unknown format or a text longer than 32 bits can count.
ErrorCode BinaryToString(const uint8_t* data, size_t size, uint32_t format, char* out, uint32_t* length);

}  // namespace gardelin::Platform::CertificateStore
