// Core: the plugin core. It loads and unloads the built-in plugins, carries JSON-text
// messages between them by name through its time-ordered queue (host/Message.h), answers
// the messages addressed to "core" ("restartRequest", "bundledTasksRequest"), hands every
// plugin an "internalWakeUpRequest" tick at most once a second, and unloads the plugins in a
// fixed order under the watch of the hard-shutdown thread.
//
// Threads:
// - The core thread (the run function's) loads, pumps, ticks, dispatches and unloads; every
//   plugin entry point is called on it, with the directory's lock held.
// - Any thread may send (PluginSend, Send); sending takes only the queue's lock, for the
//   push, and wakes the main loop. A "restartRequest" is handled on the sending thread.
// - Lock order: the directory's lock, then the queue's; the queue's lock is never held while
//   a plugin is called.
// - The hard-shutdown thread only reads the running flag.
//
// The stop signal, the wait of the main loop and the hard-shutdown watch are options so
// that tests can run a core without touching the process-wide stop signal or waiting 90
// seconds; the program uses the defaults.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "datamodel/Map.h"
#include "foundation/ConditionVariable.h"
#include "foundation/Mutex.h"
#include "foundation/Status.h"
#include "foundation/Thread.h"
#include "host/Message.h"
#include "host/Plugin.h"
#include "host/PluginDirectory.h"

namespace gardelin {

struct CoreOptions {
    // The stop signal the core sets (restart) and notifies (every push); null: the
    // process-wide one of Entrypoint.
    Signal* stopSignal = nullptr;
    // The hard-shutdown watch: that many sleeps of that many milliseconds.
    uint32_t hardShutdownSleeps = 1800;
    uint32_t hardShutdownSleepMs = 50;
    // Ends the process when the watch runs out; empty: Interface::TerminateSelf.
    std::function<void()> terminate;
};

class Core {
public:
    // The plugins whose presence keeps the main loop alive.
    static constexpr const char* kCommsPlugins[] = {"oob", "httpsComms", "brindlebaseComms",
                                                    "websocketComms"};

    explicit Core(std::string arguments, CoreOptions options = {});
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Creates the plugin's record, registers it by name ("websocketComms" also under the
    // alias "send") and calls its init with the argument string. -2 (InvalidParameter) for a
    // missing entry point, -21 (AlreadyExists) for a name already loaded (init not called),
    // init's status when it fails (the plugin is unregistered again).
    Status LoadPlugin(const PluginEntryPoints& entryPoints);

    // Calls the plugin's shutdown and unregisters it. -7 (NotFound, logged at trace) when not
    // loaded.
    Status UnloadPlugin(const std::string& name);

    // The send entry of plugins: checks the context and the text (-2 (InvalidParameter),
    // logged at trace), then Send with the context's name as sender. Always 0: failures are
    // logged in the core.
    static Status PluginSend(PluginContext* context, const MessageText* text);

    // Parses and routes one message (see host/Message.h): "null" discards it, the key
    // "restartRequest" is handled at once, anything else is queued. -2 (InvalidParameter) for
    // bad arguments, -3 (InvalidInput) when the message cannot be read ("Send failed from
    // '%s'" logged).
    Status Send(const MessageText* text, const std::string& sender);

    // One pass of the main loop: the tick (at most once a second, or when forced), then
    // every message that is due, in order.
    void Pump(bool force);

    // True when none of kCommsPlugins is loaded.
    bool NoCommsPluginLoaded();

    // Unloads every plugin in order (policy first, the rest by name, logging last), clears
    // the running flag, stops the hard-shutdown thread and drops the queued messages.
    // Safe to call twice.
    void Shutdown();

    // Starts the hard-shutdown thread unless it was started before.
    void StartHardShutdown();

    bool IsRunning() const { return running_.load(); }
    PluginContext* Context() { return &context_; }
    PluginDirectory& Directory() { return directory_; }
    size_t QueuedCount() const { return queue_.Size(); }
    Signal& StopSignal() { return *stopSignal_; }

private:
    Status Deliver(const std::string& destination, uint32_t findFlags, const std::string& key,
                   const std::string& text);
    void Tick();
    Status RejectMessage(const Message& message);
    Status Dispatch(const Message& message);
    Status HandleCoreMessage(const Message& message);
    Status HandleRestartRequest(const Map& request);
    Status HandleBundledTasks(const Map& request);
    void ReplyFailure(const Message& message, const std::string& destination, Status status,
                      const std::string& text);
    Status SendDocument(Map& document);
    static uint32_t HardShutdownRoutine(void* argument);

    CoreOptions options_;
    Signal* stopSignal_;
    std::string arguments_;
    MessageQueue queue_;
    PluginDirectory directory_;
    PluginContext context_;
    std::atomic<bool> running_{true};
    std::atomic<bool> shutDown_{false};
    std::atomic<int64_t> lastTick_;
    StandardMutex hardShutdownLock_;
    bool hardShutdownStarted_ = false;
    std::unique_ptr<Thread> hardShutdownThread_;
};

namespace KordexUtilities {

// Sends a document under a plugin's context: -7 (NotFound) unless it has metadata.key and
// metadata.destination_plugin; otherwise its JSON text goes to Core::PluginSend.
Status SendMessage(PluginContext* context, const Map& document);

}  // namespace KordexUtilities

}  // namespace gardelin
