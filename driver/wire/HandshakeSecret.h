// The 32-byte handshake secret that the driver and the agent both know and never send.
//
// It is a root-only setting: the file HandshakeSecretPath() (0600, owned by root, a regular
// file reached without a symbolic link, in a directory only root may write). When the file
// is absent the built-in default holds, so a fresh installation works; when it is present
// but fails a check (a link, another owner, open to group or others, not 32 bytes) it is
// refused and neither program uses any secret: a secret others could read or replace would
// let any local process pass for the agent. The secret is never logged; buffers that held
// it are cleared.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace gardelin::driver {

inline constexpr size_t kHandshakeSecretSize = 32;
using HandshakeSecret = std::array<uint8_t, kHandshakeSecretSize>;

// 0 with the secret (the file's, or the built-in default when there is no file); else an
// errno (ELOOP link, EPERM wrong owner, EACCES open to others, EINVAL wrong size, or the
// read's) with the reason, naming the file but never its contents, in `refusal`.
int LoadHandshakeSecret(HandshakeSecret* secret, std::string* refusal);

// Compares two digests in constant time.
bool ProofsEqual(const uint8_t* a, const uint8_t* b, size_t length) noexcept;

}  // namespace gardelin::driver
