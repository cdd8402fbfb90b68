// Plugin, PluginContext and MessageText: what a built-in plugin is to the plugin core.
//
// Every feature of the agent is a plugin with four entry points, registered by its fixed
// camelCase name with the core (host/Core.h):
// - name: the plugin's name ("logging", "serviceComms", ...); read once, when the core makes
//   the plugin's record;
// - handleMessage (key, text): a message addressed to the plugin, or the core's
//   "internalWakeUpRequest" tick; a plugin that takes no messages returns 0;
// - init (context, arguments): called once at load; a failure leaves the plugin unloaded;
// - shutdown: called once at unload; it stops and joins the plugin's own threads.
// The entry points are always called on the core thread, with the plugin directory's lock
// held, never concurrently. The text handed to handleMessage is valid only for the call.
//
// A plugin keeps the PluginContext pointer it gets in init and passes it back to
// Core::PluginSend when it sends a message; the context lives as long as the plugin is
// loaded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/Status.h"

namespace gardelin {

class Core;

// A view of a message's JSON text (not owned).
struct MessageText {
    uint32_t length = 0;
    const char* text = nullptr;
};

// The handle a plugin receives in init and passes back when sending.
struct PluginContext {
    static constexpr uint32_t kValidTag = 0x18AB6AD8;

    uint32_t tag = kValidTag;
    std::string name;
    Core* core = nullptr;

    bool IsValid() const { return tag == kValidTag && core != nullptr; }
};

// The four entry points. An empty function counts as a missing (null) entry point.
struct PluginEntryPoints {
    std::function<const char*()> name;
    std::function<Status(const char* key, const MessageText* text)> handleMessage;
    std::function<Status(PluginContext* context, const char* arguments)> init;
    std::function<void()> shutdown;

    bool IsComplete() const { return name && handleMessage && init && shutdown; }
};

// One loaded plugin, made by the plugin directory and shared through SharedHandle<Plugin>.
// The context's name is taken from the name entry point when the record is made.
class Plugin {
public:
    explicit Plugin(PluginEntryPoints entryPoints) : entryPoints_(std::move(entryPoints)) {}
    virtual ~Plugin() = default;
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    const std::string& Name() const { return context.name; }
    const PluginEntryPoints& EntryPoints() const { return entryPoints_; }

    PluginContext context;

private:
    PluginEntryPoints entryPoints_;
};

// The entry points every built-in plugin starts from: the right name, an init and a handler
// that succeed, a shutdown that does nothing. A plugin replaces the ones it needs.
PluginEntryPoints MakeBasicPlugin(std::string name);

// One row of the run function's fixed plugin table: the plugin's name and the factory of
// its entry points.
struct BuiltinPlugin {
    std::string_view name;
    PluginEntryPoints (*create)(std::string name);
};

}  // namespace gardelin
