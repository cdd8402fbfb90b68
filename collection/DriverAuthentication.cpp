// The agent's half of the handshake: the driver proves first that it knows the shared
// secret, then the agent proves it, and the last block tells the driver whether process
// hardening is off.
//
// Both requests go straight to the open device: DeviceControl::Ioctl runs this handshake
// itself when it has not passed, so going through it here would recurse. The secret is the
// root-only setting the driver reads too; it is never logged, and every buffer that held
// it (or a proof input built from it) is cleared before returning.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string>

#include "collection/Vellick.h"
#include "collection/VellickState.h"
#include "driver/wire/ControlDevice.h"
#include "driver/wire/HandshakeSecret.h"
#include "foundation/Logging.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "DriverAuthentication";

using driver::HandshakeBlock;
using driver::HandshakeSecret;
using driver::HandshakeValue;
using driver::kHandshakeBlockSize;

// Clears what it guards when it goes out of scope, whichever way the handshake ends.
template <typename T>
class Wiped {
public:
    T value{};
    Wiped() = default;
    ~Wiped() { OPENSSL_cleanse(&value, sizeof(value)); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
};

// The full 32 bytes or nothing: a short draw is a failed draw, never a weaker value.
bool DrawRandom(HandshakeValue* value) {
    size_t done = 0;
    while (done < value->size()) {
        const ssize_t got = ::getrandom(value->data() + done, value->size() - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// SHA-256 over {step, agent random, driver random, secret}.
bool ComputeProof(uint32_t step, const HandshakeValue& agentRandom, const HandshakeValue& driverRandom,
                  const HandshakeSecret& secret, HandshakeValue* proof) {
    Wiped<std::array<uint8_t, driver::kHandshakeProofInputSize>> input;
    input.value = driver::HandshakeProofInput(step, agentRandom, driverRandom, secret);
    unsigned int length = 0;
    return EVP_Digest(input.value.data(), input.value.size(), proof->data(), &length, EVP_sha256(), nullptr) == 1 &&
           length == proof->size();
}

// The two requests on the open device; false at the first failure (logged here).
bool Handshake(VellickInternal::State& state) {
    Wiped<HandshakeBlock> start;
    if (!DrawRandom(&start.value.random)) {
        GLOG(Logging::Debug, "Failed to generate a random value with RtlGenRandom!");
        return false;
    }

    Wiped<HandshakeSecret> secret;
    std::string refusal;
    if (driver::LoadHandshakeSecret(&secret.value, &refusal) != 0) {
        // The refusal names the file and why; what it holds is never shown.
        GLOG(Logging::Info, "Handshake secret unusable: %s", refusal.c_str());
        return false;
    }

    const auto startInput = driver::EncodeHandshakeBlock(start.value);
    Wiped<std::array<uint8_t, kHandshakeBlockSize>> startOutput;
    uint32_t returned = 0;
    uint32_t error = 0;
    const bool started = state.device->Ioctl(static_cast<uint32_t>(driver::ControlCode::AuthenticateStart),
                                             startInput, startOutput.value, &returned, &error);
    Wiped<HandshakeBlock> answer;
    if (!started || returned != kHandshakeBlockSize ||
        !driver::DecodeHandshakeBlock(startOutput.value, &answer.value)) {
        GLOG(Logging::Info, "IOCTL_QUORRIX_AUTHENTICATE_START failed");
        return false;
    }

    Wiped<HandshakeValue> expected;
    if (!ComputeProof(driver::kHandshakeStepDriver, start.value.random, answer.value.random, secret.value,
                      &expected.value)) {
        GLOG(Logging::Debug, "BCrypt calls failed");
        return false;
    }
    if (!driver::ProofsEqual(expected.value.data(), answer.value.proof.data(), expected.value.size())) {
        GLOG(Logging::Info, "Server authentication failed!");
        return false;
    }

    Wiped<HandshakeBlock> complete;
    if (!ComputeProof(driver::kHandshakeStepAgent, start.value.random, answer.value.random, secret.value,
                      &complete.value.proof)) {
        GLOG(Logging::Debug, "BCrypt calls failed");
        return false;
    }
    complete.value.spare = state.hardeningOff ? 1 : 0;
    const auto completeInput = driver::EncodeHandshakeBlock(complete.value);
    const bool completed = state.device->Ioctl(static_cast<uint32_t>(driver::ControlCode::AuthenticateComplete),
                                               completeInput, {}, &returned, &error);
    if (!completed) {
        GLOG(Logging::Info, "IOCTL_QUORRIX_AUTHENTICATE_COMPLETE failed\n");
        return false;
    }
    return true;
}

}  // namespace

bool DriverAuthentication::Authenticate() {
    VellickInternal::State& state = VellickInternal::Get();
    MutexGuard guard(state.lock);
    if (state.authenticated) return true;
    if (!state.device) {
        GLOG_STATUS(Status::DriverNotLoaded);
        return false;
    }
    if (Handshake(state)) return true;
    // Nothing is left to go on from: the driver closes a handle whose handshake is not
    // completed within its deadline, so a handle kept after a failure (a secret refused for a
    // while, say) would fail every later attempt. The next one opens a new handle.
    state.device.reset();
    return false;
}

}  // namespace gardelin
