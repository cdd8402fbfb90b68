#include "host/OutputPlugins.h"

#include <string>

#include "outputs/BrindlebaseComms.h"
#include "outputs/DocumentLogging.h"
#include "outputs/EndUserNotification.h"

namespace gardelin {

PluginEntryPoints MakeBrindlebaseCommsPlugin(std::string) {
    PluginEntryPoints entryPoints;
    entryPoints.name = [] { return BrindlebaseComms::Name(); };
    entryPoints.handleMessage = [](const char* key, const MessageText* text) {
        const std::string body = text != nullptr && text->text != nullptr ? std::string(text->text, text->length) : "";
        return BrindlebaseComms::HandleMessage(key, body);
    };
    entryPoints.init = [](PluginContext*, const char*) { return BrindlebaseComms::Init(); };
    entryPoints.shutdown = [] { BrindlebaseComms::Shutdown(); };
    return entryPoints;
}

PluginEntryPoints MakeDocumentLoggingPlugin(std::string) {
    PluginEntryPoints entryPoints;
    entryPoints.name = [] { return DocumentLogging::Name(); };
    // The document log takes no messages.
    entryPoints.handleMessage = [](const char*, const MessageText*) -> Status { return Status::Success; };
    entryPoints.init = [](PluginContext*, const char*) { return DocumentLogging::Init(); };
    entryPoints.shutdown = [] { DocumentLogging::Shutdown(); };
    return entryPoints;
}

PluginEntryPoints MakeEndUserNotificationPlugin(std::string) {
    PluginEntryPoints entryPoints;
    entryPoints.name = [] { return EndUserNotification::PluginName(); };
    // The end-user notification takes no messages.
    entryPoints.handleMessage = [](const char*, const MessageText*) -> Status { return Status::Success; };
    entryPoints.init = [](PluginContext*, const char* arguments) { return EndUserNotification::PluginInit(arguments); };
    entryPoints.shutdown = [] { EndUserNotification::PluginShutdown(); };
    return entryPoints;
}

}  // namespace gardelin
