#include "host/Core.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <set>
#include <thread>
#include <utility>

#include "datamodel/MessageMetadata.h"
#include "datamodel/ResultType.h"
#include "foundation/ExitReason.h"
#include "foundation/HttpClient.h"
#include "foundation/Logging.h"
#include "foundation/Uuid.h"
#include "host/Entrypoint.h"

namespace gardelin {
namespace {
constexpr char kLogSource[] = "Core";

constexpr char kCoreName[] = "core";
constexpr char kWakeUpKey[] = "internalWakeUpRequest";
constexpr char kRestartRequest[] = "restartRequest";
constexpr char kBundledTasksRequest[] = "bundledTasksRequest";
constexpr uint8_t kRestartPriority = 80;

// Unloaded before everything else, and the group unloaded after the ordinary plugins
// (in this order, logging last so that every other shutdown can still log).
constexpr char kUnloadFirst[] = "policy";
constexpr const char* kUnloadLast[] = {"eventLogging", "fileClassification", "storage", "oob", "logging"};
}  // namespace

Core::Core(std::string arguments, CoreOptions options)
    : options_(std::move(options)),
      stopSignal_(options_.stopSignal != nullptr ? options_.stopSignal : &Entrypoint::StopSignal()),
      arguments_(std::move(arguments)),
      lastTick_(MessageQueue::NowSeconds()) {
    context_.name = kCoreName;
    context_.core = this;
}

Core::~Core() {
    Shutdown();
}

Status Core::LoadPlugin(const PluginEntryPoints& entryPoints) {
    if (!entryPoints.IsComplete()) return GLOG_FAIL(Status::InvalidParameter);
    DirectoryLock lock(directory_);
    SharedHandle<Plugin> plugin = PluginDirectory::CreatePlugin(entryPoints, this);
    if (!plugin) return GLOG_FAIL(Status::InvalidInput);
    const std::string name = plugin->Name();
    Status status = directory_.Register(name, plugin, PluginDirectory::kByName);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (name == "websocketComms") {
        status = directory_.Register("send", plugin, PluginDirectory::kByAlias);
        if (status != Status::Success) {
            (void)directory_.Unregister(name, "", PluginDirectory::kByName);
            return GLOG_FAIL(status);
        }
    }
    status = plugin->EntryPoints().init(&plugin->context, arguments_.c_str());
    if (status != Status::Success) {
        // Its aliases go too: an alias left behind would route messages to a plugin that
        // never loaded.
        (void)directory_.Unregister(name, "", PluginDirectory::kByName | PluginDirectory::kByAlias);
        return GLOG_FAIL(status);
    }
    return Status::Success;
}

Status Core::UnloadPlugin(const std::string& name) {
    DirectoryLock lock(directory_);
    PluginDirectory::PluginMap found;
    Status status = directory_.Find(name, &found, PluginDirectory::kByName);
    if (status != Status::Success) return GLOG_FAIL(status);
    SharedHandle<Plugin> plugin = found.begin()->second;
    plugin->EntryPoints().shutdown();
    (void)directory_.Unregister(name, "", PluginDirectory::kByName | PluginDirectory::kByAlias);
    return Status::Success;
}

Status Core::PluginSend(PluginContext* context, const MessageText* text) {
    if (context == nullptr || !context->IsValid() || text == nullptr || text->text == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        return Status::Success;
    }
    (void)context->core->Send(text, context->name);
    return Status::Success;
}

Status Core::Send(const MessageText* text, const std::string& sender) {
    if (text == nullptr || text->text == nullptr || sender.empty()) {
        GLOG(Logging::Error, "Send failed from '%s'", sender.c_str());
        return Status::InvalidParameter;
    }
    SharedHandle<Message> message;
    Status status = MessageQueue::ParseMessage(text, sender, &message);
    if (status != Status::Success) {
        GLOG(Logging::Error, "Send failed from '%s'", sender.c_str());
        return Status::InvalidInput;
    }
    GLOG(Logging::Trace, "Sending message to '%s'", message->destination_plugin.c_str());
    if (message->destination_plugin == "null") return Status::Success;
    if (message->key == kRestartRequest) {
        Map request;
        status = request.FromJson(message->text);
        if (status != Status::Success) return GLOG_FAIL(status);
        return HandleRestartRequest(request);
    }
    status = queue_.Push(message);
    if (status != Status::Success) return GLOG_FAIL(status);
    stopSignal_->Notify();
    return Status::Success;
}

void Core::Pump(bool force) {
    const int64_t now = MessageQueue::NowSeconds();
    if (force || now >= lastTick_.load() + 1) {
        lastTick_.store(now);
        Tick();
    }
    for (;;) {
        SharedHandle<Message> message;
        if (queue_.PopDue(now, &message) != Status::Success) break;
        if (RejectMessage(*message) != Status::Success) {
            GLOG(Logging::Error, "Gardelin core rejected an errant message");
            continue;
        }
        (void)Dispatch(*message);
        if (message->repeat_count > 1) {
            message->due =
                MessageQueue::NowSeconds() + static_cast<int64_t>(std::max<uint64_t>(message->seconds, 1));
            message->repeat_count -= 1;
            Status status = queue_.Push(message);
            if (status != Status::Success) GLOG_STATUS(status);
        }
    }
}

void Core::Tick() {
    Map document;
    Map metadata;
    std::string taskId;
    std::string text;
    Status status = document.GetOrAddMap("metadata", &metadata);
    if (status == Status::Success) status = metadata.SetString("key", kWakeUpKey);
    if (status == Status::Success) status = metadata.SetString("sending_plugin", kCoreName);
    if (status == Status::Success) status = Uuid::Generate(&taskId);
    if (status == Status::Success) status = metadata.SetString("task_id", taskId);
    if (status == Status::Success) status = document.ToJson(&text);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return;
    }
    std::vector<std::string> names;
    {
        DirectoryLock lock(directory_);
        (void)directory_.ListNames(&names);
    }
    for (const std::string& name : names) {
        status = Deliver(name, PluginDirectory::kByName, kWakeUpKey, text);
        if (status != Status::Success) GLOG_STATUS(status);
    }
}

Status Core::Deliver(const std::string& destination, uint32_t findFlags, const std::string& key,
                     const std::string& text) {
    DirectoryLock lock(directory_);
    PluginDirectory::PluginMap found;
    Status status = directory_.Find(destination, &found, findFlags);
    if (status != Status::Success) return status;
    const MessageText view{static_cast<uint32_t>(text.size()), text.c_str()};
    Status result = Status::Success;
    for (const auto& entry : found) {
        const auto& handler = entry.second->EntryPoints().handleMessage;
        if (!handler) return GLOG_FAIL(Status::UnexpectedFailure);
        status = handler(key.c_str(), &view);
        if (status != Status::Success) {
            GLOG_STATUS(status);
            result = status;
        }
    }
    return result;
}

Status Core::RejectMessage(const Message& message) {
    const std::string& destination = message.destination_plugin;
    if (destination == kCoreName) return Status::Success;
    {
        DirectoryLock lock(directory_);
        PluginDirectory::PluginMap found;
        if (directory_.Find(destination, &found, PluginDirectory::kByName | PluginDirectory::kByAlias) ==
            Status::Success) {
            return Status::Success;
        }
    }
    const std::string text = destination.empty() ? std::string("No destination plugin given")
                                                 : "Plugin '" + destination + "' is not loaded";
    if (message.sending_plugin != kCoreName) {
        ReplyFailure(message, kCoreName, Status::NotFound, text);
    } else {
        // The core never answers its own replies.
        GLOG(Logging::Info, "Core sent a message to a non-existant plugin (%s)", destination.c_str());
    }
    return Status::NotFound;
}

Status Core::Dispatch(const Message& message) {
    const std::string& destination = message.destination_plugin;
    if (destination.empty()) return GLOG_FAIL(Status::InvalidInput);
    Status status;
    if (destination == kCoreName) {
        status = HandleCoreMessage(message);
    } else {
        status = Deliver(destination, PluginDirectory::kByName | PluginDirectory::kByAlias, message.key,
                         message.text);
    }
    ReplyFailure(message, destination, status, "");
    return status;
}

Status Core::HandleCoreMessage(const Message& message) {
    GLOG(Logging::Debug, "Handling message destined to the core");
    Map request;
    Status status = request.FromJson(message.text);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (message.key == kRestartRequest) return HandleRestartRequest(request);
    if (message.key == kBundledTasksRequest) return HandleBundledTasks(request);
    return GLOG_FAIL(Status::InvalidInput);
}

void Core::ReplyFailure(const Message& message, const std::string& destination, Status status,
                        const std::string& text) {
    if (status == Status::Success) return;
    if (destination == "send") {
        GLOG(Logging::Trace, "Ignoring error from internal 'send' plugin");
        return;
    }
    Map request;
    Status result = request.FromJson(message.text);
    if (result != Status::Success) {
        GLOG_STATUS(result);
        return;
    }
    const std::string reason = text.empty() ? "Plugin '" + destination + "' failed to handle message" : text;
    GLOG(Logging::Warning, "%s", reason.c_str());
    Map reply;
    result = KordexUtilities::WriteSendMetadata(reply, request, "genericResponse", "response", true);
    if (result == Status::Success) result = ResultType::WriteResult(reply, status, reason);
    if (result == Status::Success) result = SendDocument(reply);
    if (result != Status::Success) GLOG_STATUS(result);
}

Status Core::SendDocument(Map& document) {
    return KordexUtilities::SendMessage(&context_, document);
}

Status Core::HandleRestartRequest(const Map& request) {
    Map reply;
    Map metadata;
    Status status = KordexUtilities::WriteSendMetadata(reply, request, "restartResponse", "config", true);
    if (status == Status::Success) status = reply.GetMap("metadata", &metadata);
    if (status == Status::Success) status = metadata.SetU8("priority", kRestartPriority);
    if (status == Status::Success) status = ResultType::WriteResult(reply, Status::Success, "Shutting down");
    if (status == Status::Success) status = SendDocument(reply);
    if (status != Status::Success) GLOG_STATUS(status);

    Interface::SetExitReason(Interface::kExitReasonRestart);
    stopSignal_->Set();
    StartHardShutdown();
    return Status::Success;
}

Status Core::HandleBundledTasks(const Map& request) {
    Map data;
    Vector* tasks = nullptr;
    Status status = request.GetMap("data", &data);
    if (status == Status::Success) status = data.GetVector("task_list", &tasks);
    if (status == Status::Success && tasks->Size() == 0) status = Status::InvalidTask;

    // Every task is checked before the first is sent, so a bad list sends nothing.
    std::vector<Map> checked;
    for (size_t index = 0; status == Status::Success && index < tasks->Size(); ++index) {
        Map task;
        Map metadata;
        status = tasks->GetMapAt(index, &task);
        if (status == Status::Success && !task.HasKey("data")) status = Status::NotFound;
        if (status == Status::Success) status = task.GetMap("metadata", &metadata);
        if (status == Status::Success &&
            (!metadata.HasKey("destination_plugin") || !metadata.HasKey("key"))) {
            status = Status::NotFound;
        }
        if (status == Status::Success) checked.push_back(std::move(task));
    }
    if (status != Status::Success) GLOG_STATUS(status);

    if (status == Status::Success) {
        std::string requestSender;
        Map requestMetadata;
        if (request.GetMap("metadata", &requestMetadata) == Status::Success) {
            (void)requestMetadata.GetString("sending_plugin", &requestSender);
        }
        for (Map& task : checked) {
            Map metadata;
            std::string text;
            status = task.GetMap("metadata", &metadata);
            if (status == Status::Success && !metadata.HasKey("sending_plugin") && !requestSender.empty()) {
                status = metadata.SetString("sending_plugin", requestSender);
            }
            if (status == Status::Success) status = task.ToJson(&text);
            if (status == Status::Success) {
                const MessageText view{static_cast<uint32_t>(text.size()), text.c_str()};
                status = Send(&view, kCoreName);
            }
            if (status != Status::Success) {
                GLOG_STATUS(status);
                break;
            }
        }
    }

    Map reply;
    Status result =
        KordexUtilities::WriteSendMetadata(reply, request, "bundledTasksResponse", "response", true);
    if (result == Status::Success) result = ResultType::WriteResult(reply, status, "");
    if (result == Status::Success) result = SendDocument(reply);
    if (result != Status::Success) GLOG_STATUS(result);
    return Status::Success;
}

bool Core::NoCommsPluginLoaded() {
    std::vector<std::string> names;
    {
        DirectoryLock lock(directory_);
        (void)directory_.ListNames(&names);
    }
    for (const char* comms : kCommsPlugins) {
        if (std::find(names.begin(), names.end(), comms) != names.end()) return false;
    }
    return true;
}

void Core::StartHardShutdown() {
    MutexGuard guard(hardShutdownLock_);
    if (hardShutdownStarted_) return;
    hardShutdownStarted_ = true;
    try {
        hardShutdownThread_ = std::make_unique<Thread>("HardShutdownThread");
    } catch (const std::exception&) {
        GLOG_STATUS(Status::OutOfMemory);
        return;
    }
    Status status = hardShutdownThread_->Start(&Core::HardShutdownRoutine, this);
    if (status != Status::Success) GLOG_STATUS(status);
}

uint32_t Core::HardShutdownRoutine(void* argument) {
    Core* core = static_cast<Core*>(argument);
    const uint64_t sleeps = core->options_.hardShutdownSleeps;
    const uint64_t sleepMs = core->options_.hardShutdownSleepMs;
    const uint64_t totalSeconds = sleeps * sleepMs / 1000;
    for (uint64_t index = 0; index < sleeps; ++index) {
        if (!core->running_.load()) {
            GLOG(Logging::Info, "Hard shutdown enforcer not needed.");
            return 0;
        }
        if (index % 20 == 0) {
            const size_t left = static_cast<size_t>(totalSeconds - index * sleepMs / 1000);
            GLOG(Logging::Info, "Hard shutdown enforcer has %zu seconds left", left);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    }
    if (!core->running_.load()) {
        GLOG(Logging::Info, "Hard shutdown enforcer not needed.");
        return 0;
    }
    GLOG(Logging::Error, "Hard shutdown enforcer took action");
    if (core->options_.terminate) {
        core->options_.terminate();
    } else {
        (void)Interface::TerminateSelf();
    }
    return 0;
}

void Core::Shutdown() {
    if (shutDown_.exchange(true)) return;
    GLOG(Logging::Debug, "Shutting down Gardelin core");
    GLOG(Logging::Info, "Canceling all HTTP sessions");
    HttpLib::AbortAllTransfers();

    std::vector<std::string> names;
    {
        DirectoryLock lock(directory_);
        (void)directory_.ListNames(&names);
    }
    auto unload = [this](const std::string& name) {
        GLOG(Logging::Debug, "Unloading plugin: %s", name.c_str());
        (void)UnloadPlugin(name);
    };
    unload(kUnloadFirst);
    for (const std::string& name : names) {
        if (name == kUnloadFirst) continue;
        if (std::find_if(std::begin(kUnloadLast), std::end(kUnloadLast),
                         [&name](const char* last) { return name == last; }) != std::end(kUnloadLast)) {
            continue;
        }
        unload(name);
    }
    for (const char* name : kUnloadLast) unload(name);

    running_.store(false);
    std::unique_ptr<Thread> thread;
    {
        MutexGuard guard(hardShutdownLock_);
        hardShutdownStarted_ = true;  // nothing left to watch
        thread = std::move(hardShutdownThread_);
    }
    if (thread) thread->JoinIfStarted();
    thread.reset();
    queue_.Clear();
}

namespace KordexUtilities {

Status SendMessage(PluginContext* context, const Map& document) {
    Map metadata;
    if (document.GetMap("metadata", &metadata) != Status::Success || !metadata.HasKey("key") ||
        !metadata.HasKey("destination_plugin")) {
        return GLOG_FAIL(Status::NotFound);
    }
    std::string text;
    Status status = document.ToJson(&text);
    if (status != Status::Success) return GLOG_FAIL(status);
    const MessageText view{static_cast<uint32_t>(text.size()), text.c_str()};
    return Core::PluginSend(context, &view);
}

}  // namespace KordexUtilities

}  // namespace gardelin
