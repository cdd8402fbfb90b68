// Where the driver's endpoints live and how a connection to them is answered.
//
// The control device, the communication port's two connections and the program's
// test-only injection socket are socket files in the root-owned socket directory
// (platform/Paths.h SocketDir). The names keep the device link's and the port's own.
//
// The handshake secret (driver/wire/HandshakeSecret.h) is a file in the state directory.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "driver/wire/Layout.h"
#include "platform/ByteReader.h"

namespace gardelin::driver {

// The control device's link, "\\.\{62802523-E2DC-4AE2-A8AA-46FA9351EC5D}" to the agent.
inline constexpr char kControlDeviceName[] = "{62802523-E2DC-4AE2-A8AA-46FA9351EC5D}";
// The communication port "\NetTx32Port": the message connection, and the second
// connection that carries the agent's commands.
inline constexpr char kPortName[] = "NetTx32Port";
inline constexpr char kCommandPortName[] = "NetTx32Port.commands";
// The program's test-only injection socket (present only when started with --test-injection).
inline constexpr char kInjectionSocketName[] = "corvane-gardelin-driver.inject";
// The handshake secret's file in the state directory.
inline constexpr char kHandshakeSecretFileName[] = "driver-handshake.secret";

// Full paths under the current root.
std::string ControlDevicePath();
std::string PortPath();
std::string CommandPortPath();
std::string InjectionSocketPath();

namespace injection {

// The hex digits of a text's UTF-8 bytes, as injection lines carry texts (for the tests and
// tools that write the lines).
inline std::string HexText(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

}  // namespace injection
std::string HandshakeSecretPath();

// The port's answer to a connection: one i32 NTSTATUS (after the context on the message
// connection; at once on the command connection). 0 admits; anything else is followed by
// the port closing the connection.
inline constexpr uint32_t kConnectAnswerSize = 4;

inline std::array<uint8_t, kConnectAnswerSize> EncodeConnectAnswer(int32_t status) noexcept {
    std::array<uint8_t, kConnectAnswerSize> out{};
    ByteWriter writer(out);
    writer.WriteU32(static_cast<uint32_t>(status));
    return out;
}

inline bool DecodeConnectAnswer(std::span<const uint8_t> packet, int32_t* status) noexcept {
    if (packet.size() != kConnectAnswerSize) return false;
    ByteReader reader(packet);
    uint32_t value = 0;
    reader.ReadU32(&value);
    if (!reader.Ok()) return false;
    *status = static_cast<int32_t>(value);
    return true;
}

}  // namespace gardelin::driver
