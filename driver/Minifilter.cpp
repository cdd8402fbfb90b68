#include "driver/Minifilter.h"

#include "driver/wire/NtStatus.h"

namespace gardelin::driver {
namespace {

// The kernel's names of the two registrations (its journal shows them).
constexpr char kFilterName[] = "filter";
constexpr char kFilteringName[] = "filtering";

}  // namespace

Minifilter::Minifilter(kernel::Kernel& kernel, DriverSettings& settings, Messaging& messaging,
                       PortServer& port, kernel::CommunicationPort& communicationPort)
    : kernel_(kernel),
      settings_(settings),
      messaging_(messaging),
      port_(port),
      communicationPort_(communicationPort) {}

Minifilter::~Minifilter() {
    if (registered_.load()) (void)Unload(true);
}

int32_t Minifilter::Start() {
    if (registered_.load()) return NtStatus::STATUS_ALREADY_REGISTERED;
    unloading_.store(false);
    int32_t status = kernel_.Register(kernel::Call::RegisterFilter, kFilterName);
    if (!NtStatus::IsSuccess(status)) return status;

    // Messaging before the port: the first client may connect as soon as the port exists,
    // and its first record needs the lookasides.
    status = messaging_.Initialize();
    if (!NtStatus::IsSuccess(status)) {
        (void)kernel_.Unregister(kFilterName, kernel::Call::RegisterFilter);
        return status;
    }
    // Cached verdicts older than this start are void. (The port's creation sets the switches
    // to 0 and the size limit to its default.)
    settings_.SetVerdictEpoch(kernel_.TickCount());

    // A driver without its port would run filtering that can never reach an agent, and
    // report itself loaded: its failure fails the start like any other.
    status = port_.Create();
    if (!NtStatus::IsSuccess(status)) {
        messaging_.Shutdown();
        (void)kernel_.Unregister(kFilterName, kernel::Call::RegisterFilter);
        return status;
    }

    status = kernel_.Register(kernel::Call::StartFiltering, kFilteringName);
    if (!NtStatus::IsSuccess(status)) {
        port_.Close();
        communicationPort_.CloseClient();
        messaging_.Shutdown();
        (void)kernel_.Unregister(kFilterName, kernel::Call::RegisterFilter);
        return status;
    }
    registered_.store(true);
    return NtStatus::STATUS_SUCCESS;
}

int32_t Minifilter::Unload(bool mandatory) {
    // An optional unload would pull the port from under a connected agent.
    if (!mandatory && communicationPort_.HasClient()) return NtStatus::STATUS_FLT_DO_NOT_DETACH;
    if (!registered_.load() || unloading_.exchange(true)) return NtStatus::STATUS_SUCCESS;

    // From here on the monitors treat every process as a stranger: nothing is exempted for
    // an agent that is going away.
    settings_.agentProcessId.store(0);
    port_.Close();
    // Closing the client wakes every sender still waiting for a verdict, so the rundown
    // below cannot wait for a reply that will never come.
    communicationPort_.CloseClient();
    (void)kernel_.Unregister(kFilteringName, kernel::Call::StartFiltering);
    (void)kernel_.Unregister(kFilterName, kernel::Call::RegisterFilter);
    messaging_.Shutdown();
    registered_.store(false);
    return NtStatus::STATUS_SUCCESS;
}

}  // namespace gardelin::driver
