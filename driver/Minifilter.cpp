#include "driver/Minifilter.h"

#include <utility>

#include "driver/wire/NtStatus.h"

namespace gardelin::driver {
namespace {

// The kernel's names of the two registrations (its journal shows them).
constexpr char kFilterName[] = "filter";
constexpr char kFilteringName[] = "filtering";

}  // namespace

Minifilter::Minifilter(kernel::Kernel& kernel, DriverSettings& settings, Messaging& messaging,
                       PortServer& port, kernel::CommunicationPort& communicationPort, ProcessTable& processes)
    : kernel_(kernel),
      settings_(settings),
      messaging_(messaging),
      port_(port),
      communicationPort_(communicationPort),
      manager_(kernel),
      volumes_(kernel, manager_, settings, messaging),
      opens_(kernel, manager_, settings, processes, messaging, unloading_),
      changes_(kernel, manager_, settings, processes, messaging) {}

Minifilter::~Minifilter() {
    if (registered_.load()) (void)Unload(true);
    // A start that failed half-way has unregistered already; this is for the manager's
    // own sake, whose callbacks would otherwise outlive the monitors they call.
    manager_.UnregisterFilter();
}

kernel::FilterRegistration Minifilter::Registration() {
    kernel::FilterRegistration registration;
    registration.instanceSetup = [this](kernel::Instance* instance, uint32_t fileSystemType) {
        return volumes_.qvInstanceSetup(instance, fileSystemType);
    };
    registration.instanceTeardownStart = [this](kernel::Instance* instance) {
        volumes_.qvInstanceTeardownStart(instance);
    };
    registration.filterUnload = [this](bool mandatory) { return Unload(mandatory); };
    registration.preOperation = [this](kernel::MajorFunction major, kernel::CallbackData* data,
                                       std::shared_ptr<void>* completion) {
        return PreOperation(major, data, completion);
    };
    registration.postOperation = [this](kernel::MajorFunction major, kernel::CallbackData* data,
                                        std::shared_ptr<void> completion) {
        PostOperation(major, data, std::move(completion));
    };
    return registration;
}

kernel::PreOperationStatus Minifilter::PreOperation(kernel::MajorFunction major, kernel::CallbackData* data,
                                                    std::shared_ptr<void>* completion) {
    using kernel::MajorFunction;
    switch (major) {
        case MajorFunction::Create: return opens_.qvPreCreate(data, completion);
        case MajorFunction::Write: return changes_.qvPreWrite(data, completion);
        case MajorFunction::SetInformation: return changes_.qvPreSetInformation(data, completion);
        case MajorFunction::FileSystemControl: return changes_.qvPreFileSystemControl(data);
        case MajorFunction::Cleanup: return changes_.qvPreCleanup(data, completion);
    }
    return kernel::PreOperationStatus::SuccessNoCallback;
}

void Minifilter::PostOperation(kernel::MajorFunction major, kernel::CallbackData* data,
                               std::shared_ptr<void> completion) {
    using kernel::MajorFunction;
    switch (major) {
        case MajorFunction::Create: opens_.qvPostCreate(data, std::move(completion)); return;
        case MajorFunction::Write: changes_.qvPostWrite(data, std::move(completion)); return;
        case MajorFunction::SetInformation: changes_.qvPostSetInformation(data, std::move(completion)); return;
        case MajorFunction::Cleanup: changes_.qvPostCleanup(data, std::move(completion)); return;
        case MajorFunction::FileSystemControl: return;  // no post-operation is registered
    }
}

void Minifilter::Unregister() {
    manager_.UnregisterFilter();
    (void)kernel_.Unregister(kFilterName, kernel::Call::RegisterFilter);
}

int32_t Minifilter::Start() {
    if (registered_.load()) return NtStatus::STATUS_ALREADY_REGISTERED;
    unloading_.store(false);
    int32_t status = kernel_.Register(kernel::Call::RegisterFilter, kFilterName);
    if (!NtStatus::IsSuccess(status)) return status;
    status = manager_.RegisterFilter(Registration());
    if (!NtStatus::IsSuccess(status)) {
        (void)kernel_.Unregister(kFilterName, kernel::Call::RegisterFilter);
        return status;
    }

    // Messaging before the port: the first client may connect as soon as the port exists,
    // and its first record needs the lookasides.
    status = messaging_.Initialize();
    if (!NtStatus::IsSuccess(status)) {
        Unregister();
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
        Unregister();
        return status;
    }

    // Filtering attaches the instances: from here on the monitors see every operation.
    status = kernel_.Register(kernel::Call::StartFiltering, kFilteringName);
    if (NtStatus::IsSuccess(status)) {
        status = manager_.StartFiltering();
        if (!NtStatus::IsSuccess(status)) (void)kernel_.Unregister(kFilteringName, kernel::Call::StartFiltering);
    }
    if (!NtStatus::IsSuccess(status)) {
        port_.Close();
        communicationPort_.CloseClient();
        // The instances go before messaging: a teardown may still want to report.
        manager_.UnregisterFilter();
        messaging_.Shutdown();
        Unregister();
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
    // Unregistering waits for the callbacks still running (none can wait for a verdict any
    // more) and tears the instances down; then no new record can be built.
    manager_.UnregisterFilter();
    (void)kernel_.Unregister(kFilteringName, kernel::Call::StartFiltering);
    (void)kernel_.Unregister(kFilterName, kernel::Call::RegisterFilter);
    messaging_.Shutdown();
    registered_.store(false);
    return NtStatus::STATUS_SUCCESS;
}

}  // namespace gardelin::driver
