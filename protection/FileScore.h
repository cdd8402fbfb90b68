// FileScore: malware scoring of files with the malware model, as the built-in plugin
// "fileScore".
//
// One process-wide service (FileScore::Instance) owns the model in force, the verdict and
// write-suppression caches, the work queue with its eight "FileScoreThread" workers, the
// quarantine manager it makes at start, and the driver link's hooks: the asynchronous
// file-modified subscription and three synchronous pre-callbacks (file modified, process
// creation with the image-load check, file open) registered under the handler name
// "fileScore". What the hooks decide is in FileScoreDecisions.cpp, the queue and the workers
// in FileScoreQueue.{h,cpp}.
//
// Configuration: the section "fileScore" sets the mode (off, detect, prevent), the model's
// threshold name and the quarantine switch; every apply loads the model from the global
// artifacts (policy action 9 "load_malware_model"), empties both caches, starts a new driver
// write epoch (command 27) and switches the hooks by the mode (action 7
// "configure_malware"). Detection without a model stays off. Detection and prevention are
// kept as one 16-bit mode word: low byte detection, high byte prevention.
//
// Life cycle: not started (stopped) -> Start -> running, hooks off, mode off -> OnConfig sets
// the mode -> Stop disables the hooks, drops the pre-callback registrations, stops and joins
// the workers, raises the alerts still waiting for the alert thread and joins it, and
// destroys the quarantine manager; the model stays. The registrations are
// made at start (and again at an apply for a type whose registration failed) and belong to
// the service: they stay in place while the driver link goes down and comes up again, so a
// restarted driver's questions are judged exactly as the first one's.
//
// Locks: the model lock (the lock of MalwareModelSlot::Global, which holds the model in
// force and the prevention switch) also guards the detection and quarantine switches;
// readers (hooks, workers, alert rendering) take it shared, configuration takes it
// exclusively only to swap them. The hooks' switching runs under the separate hooks lock,
// never under the model lock: the driver link calls the asynchronous hook with its
// subscriber lock held, so switching the subscription under the model lock could wait on a
// hook that waits on the model lock.
//
// Threads: Start, Stop and OnConfig on the core thread (one at a time); the validators on the
// thread that checks a new artifact set; the hooks on the driver link's threads; the
// suppression flush on the Cron thread; the workers on their own threads; the alerts of
// answered questions on the "FileScoreAlertThread" (a question's thread only decides).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "collection/SyncKernelMessageManager.h"
#include "config/ConfigSection.h"
#include "datamodel/Map.h"
#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Thread.h"
#include "foundation/Unicode.h"
#include "protection/HeldImages.h"

namespace gardelin {

class MalwareModel;
class FileScoreEvent;
class FileScoreQueue;
class VerdictCache;
class WriteSuppressionCache;

class FileScore {
public:
    // Mode word: low byte detection, high byte prevention.
    static constexpr uint16_t kDetectionOn = 0x0001;
    static constexpr uint16_t kPreventionOn = 0x0100;
    static constexpr uint32_t kWorkerCount = 8;
    // Alerts of answered questions waiting for the alert thread; past this many a flood's
    // alerts are dropped, each with an error line.
    static constexpr size_t kAlertBacklog = 1024;
    static constexpr uint32_t kVerdictCacheCapacity = 65536;

    // The driver's command that starts a new write epoch.
    static constexpr uint32_t kNewWriteEpochCommand = 27;
    static constexpr uint32_t kAsyncFileModified = 0x80000001;

    // Artifact identifiers.
    static constexpr char kModelArtifact[] = "gardelinpe-v4-model";
    static constexpr char kModelAllowlistArtifact[] = "gardelinpe-v4-exceptionlist";
    static constexpr char kModelBlocklistArtifact[] = "gardelinpe-v4-blocklist";
    static constexpr char kGlobalExceptionListArtifact[] = "global-exceptionlist-windows";
    static constexpr char kUserExceptionListArtifact[] = "gardelin-exceptionlist-windows-v1";

    static FileScore& Instance();

    // ---- Plugin entries ("fileScore") --------------------------------------------------
    static const char* PluginName();
    // Start; null arguments are -2 (InvalidParameter).
    static Status PluginInit(const char* arguments);
    static void PluginShutdown();

    // ---- Service ------------------------------------------------------------------------
    Status Start();
    Status Stop();
    // The "fileScore" section's callback; always 0, the outcome is in the policy response.
    Status OnConfig(SharedHandle<ConfigSection> settings, ArtifactContents* artifacts, Map* response);
    // Called with the hooks lock held: switches the hooks from the current to the requested
    // mode word and records action 7. 0, -7 (NotFound) when detection was asked without a
    // model (the prevention byte is still stored), or the hook switch's failure.
    Status ApplyMode(uint16_t current, uint16_t requested, Map* response);
    // Empties both caches and asks the driver for a new write epoch: the command's status.
    Status Reset();
    Status RegisterPreCallbacks();
    Status EnableKernelHooks();
    Status DisableKernelHooks();

    // Artifact validators: a nonzero status rejects the set before it is installed.
    static Status ValidateGlobalArtifacts(const ArtifactContents& artifacts, std::string* errorText);
    static Status ValidateUserArtifacts(const ArtifactContents& artifacts, std::string* errorText);

    // ---- Queue and workers (FileScoreQueue.cpp) -----------------------------------------
    // -121 (CorruptEvent) without an event; -110 (QueueFull) when the queue refuses it (full,
    // path pending, stopped).
    Status Enqueue(const SharedHandle<FileScoreEvent>& event);
    // The routine of each "FileScoreThread"; the argument is the service.
    static uint32_t WorkerMain(void* service);

    // ---- Decisions on driver messages (FileScoreDecisions.cpp) --------------------------
    static void OnFileModified(std::span<const uint8_t> message, void* service);
    static Status OnSyncFileModified(void* service, SyncCallbackArgs* args, uint32_t* out);
    static int OnSyncFileModifiedDone(void* service, SyncCallbackArgs* args, uint32_t value);
    static Status OnSyncFileOpen(void* service, SyncCallbackArgs* args, uint32_t* out);
    static Status OnSyncProcessCreation(void* service, SyncCallbackArgs* args, uint32_t* out);
    bool IsIgnored(std::span<const uint8_t> message, const Unicode& path);
    Status ClassifyAndAct(const SharedHandle<FileScoreEvent>& event);
    Status SendToQuarantine(const SharedHandle<FileScoreEvent>& event);
    // The alert of an event judged malicious, or of a start refused unread: handed to the
    // quarantine (which sends it) where that applies, else sent; then the user's notification.
    Status RaiseAlert(const SharedHandle<FileScoreEvent>& event);
    // The same for an event a driver question waits on: handed to the "FileScoreAlertThread",
    // which raises it once the answer has gone (building the document reads the process, its
    // parent and their images, the notification starts a program: none of it may hold up the
    // answer). Raised here when that thread does not run (the service stopping).
    void RaiseAlertAfterAnswer(const SharedHandle<FileScoreEvent>& event);
    // Puts the event's file into the verdict cache as benign, with the version the file had
    // when its bytes were read (or, for an event that read nothing, the version now).
    void RememberBenign(const FileScoreEvent& event);

    // ---- What the model, the events and the tests read ----------------------------------
    // The model in force (empty without one), read under the model lock.
    SharedHandle<MalwareModel> CurrentModel();
    // The lock itself, for a reader that must keep the model and the switches together.
    ReadWriteMutex& ModelLock();
    // The switches, each read under the model lock.
    bool IsPreventionOn();
    bool IsDetectionOn();
    bool IsQuarantineOnPrevent();
    uint16_t ModeWord();
    bool IsStopped() const { return stopped_.load(std::memory_order_acquire); }
    bool HooksEnabled() const { return hooksEnabled_.load(std::memory_order_acquire); }

    VerdictCache& Verdicts() { return *verdicts_; }
    WriteSuppressionCache& Suppression() { return *suppression_; }
    FileScoreQueue& Queue() { return *queue_; }

    // Test support: the handles of the three registrations (process creation, file modified,
    // file open, in that order; all zero while not registered).
    std::vector<SyncRegistrationHandle> RegistrationsForTesting();
    // Test support: run by whichever thread raises an alert, before it builds the document
    // (none: nothing is run). Replacing it waits for a run in progress.
    void SetAlertHookForTesting(std::function<void()> hook);

    ~FileScore();
    FileScore(const FileScore&) = delete;
    FileScore& operator=(const FileScore&) = delete;

private:
    FileScore();

    static void FlushJob(void* service);
    // The routine of the "FileScoreAlertThread": raises the alerts handed to it, in order,
    // and those still waiting when the service stops.
    static uint32_t AlertMain(void* service);
    Status StartAlerts();
    void StopAlerts();
    // Keeps the event that a synchronous file-modified pre-callback read until its
    // completion runs; the token goes through the manager's 32-bit result slot.
    uint32_t HoldPendingEvent(const SharedHandle<FileScoreEvent>& event);
    SharedHandle<FileScoreEvent> TakePendingEvent(uint32_t token);
    void DropPendingEvents();

    // Serialises the hooks' switching (Start, Stop, OnConfig).
    StandardMutex hooksLock_;
    std::unique_ptr<VerdictCache> verdicts_;
    std::unique_ptr<WriteSuppressionCache> suppression_;
    std::atomic<bool> stopped_{true};
    std::unique_ptr<FileScoreQueue> queue_;
    std::vector<SharedHandle<Thread>> workers_;
    // Images of allowed starts, still held against writers a while after the answer.
    std::unique_ptr<HeldImages> heldImages_;
    SyncRegistrationHandle processCreationRegistration_{};
    SyncRegistrationHandle fileModifiedRegistration_{};
    SyncRegistrationHandle fileOpenRegistration_{};
    // The model and the prevention switch live in MalwareModelSlot::Global().
    bool detection_ = false;
    bool quarantineOnPrevent_ = true;
    std::atomic<bool> hooksEnabled_{false};
    bool quarantineManagerMade_ = false;

    std::mutex alertLock_;
    std::condition_variable alertWake_;
    std::deque<SharedHandle<FileScoreEvent>> alerts_;
    bool alertsOpen_ = false;     // the alert thread takes alerts
    bool alertsStopping_ = false; // it ends once it has raised those waiting
    uint64_t alertsDropped_ = 0;
    std::mutex alertHookLock_;
    std::function<void()> alertHook_;
    std::unique_ptr<Thread> alertThread_;

    StandardMutex pendingLock_;
    uint32_t nextPendingToken_ = 0;
    std::map<uint32_t, std::pair<uint64_t, SharedHandle<FileScoreEvent>>> pending_;
};

}  // namespace gardelin
