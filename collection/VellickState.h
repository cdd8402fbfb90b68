// The kernel plugin's one process-wide state, shared by its three parts (the plugin and its
// configuration, the control device, the handshake). Internal to collection/.
//
// Everything in it is guarded by `lock`, a recursive lock: the configuration callback holds
// it while it calls the device requests, which take it again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "collection/FilterLibrary.h"
#include "config/ConfigSection.h"
#include "foundation/SharedHandle.h"
#include "foundation/Mutex.h"

namespace gardelin::VellickInternal {

inline constexpr uint32_t kUnknownProcess = 0xFFFFFFFFu;

struct State {
    RecursiveMutex lock;
    std::string devicePath;
    std::unique_ptr<FilterLibrary::Device> device;
    bool authenticated = false;
    // The connection step of an apply ended with the port link up.
    bool connected = false;
    std::u16string ownSigner;
    uint32_t managementAgentPid = kUnknownProcess;
    bool serviceLaunchProtected = false;
    // Sent in the handshake's last block: the negation of the applied `harden` (false
    // until an apply says otherwise).
    bool hardeningOff = false;
    // The last applied "kernel" section while it asks for the driver link: a link that
    // failed to come up, or went down, is tried again from it on the reconnect schedule.
    SharedHandle<ConfigSection> wantedLink;
};

// Made on first use, never destroyed before the process ends: the crash path may reach it
// from any thread at any time.
State& Get();

}  // namespace gardelin::VellickInternal
