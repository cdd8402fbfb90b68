// Entrypoint: the plugin core as the run function uses it (create, load the plugins, run
// the main loop on the calling thread until the stop signal is set, destroy), and the
// process-wide stop signal.
//
// The stop signal and its three uses (StopSignal, RequestStop, Wake, IsStopping) come from
// ProcessStop (foundation/ProcessStop.h), so the libraries below the host poll the same
// signal the host sets: once set, IsStopping stays true for the life of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/ProcessStop.h"
#include "foundation/Status.h"
#include "host/Core.h"
#include "host/Plugin.h"

namespace gardelin {

class Entrypoint : public ProcessStop {
public:
    // The longest wait of the main loop between two pumps.
    static constexpr uint32_t kMainLoopWaitSeconds = 60;

    // A new entry point with a core that hands a copy of `arguments` to every plugin's init;
    // null (-2 (InvalidParameter), logged) for null arguments, or when the core cannot be
    // made.
    static std::unique_ptr<Entrypoint> Create(const char* arguments, CoreOptions options = {});

    // Destroy, when not called before.
    ~Entrypoint();
    Entrypoint(const Entrypoint&) = delete;
    Entrypoint& operator=(const Entrypoint&) = delete;

    // -2 (InvalidParameter) when an entry point is missing; else Core::LoadPlugin.
    Status LoadPlugin(const PluginEntryPoints& entryPoints);

    // The main loop, on the calling thread: while the stop signal is not set, wait on it (at
    // most the loop wait; a push or the stop ends the wait early), pump, and stop when no
    // communication plugin is loaded any more. Then starts the hard-shutdown watch. 0.
    Status Run();

    // Core::Shutdown (every plugin unloaded in order), then "Shutdown complete" (info).
    void Destroy();

    Core& GetCore() { return *core_; }

    // Tests shorten the main loop's wait.
    void SetMainLoopWaitSeconds(uint32_t seconds) { waitSeconds_ = seconds; }

private:
    Entrypoint(std::string arguments, CoreOptions options);

    std::string arguments_;
    std::unique_ptr<Core> core_;
    uint32_t waitSeconds_ = kMainLoopWaitSeconds;
    bool destroyed_ = false;
};

}  // namespace gardelin
