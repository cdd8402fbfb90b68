#include "protection/RansomwareScript.h"

#include <exception>
#include <string>
#include <utility>

#include "foundation/AgentVersion.h"
#include "foundation/Logging.h"
#include "platform/Clock.h"
#include "protection/LuaMessagePack.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "RansomwareScript";

// The agent's version as major.minor.patch.
std::string AgentVersionText() {
    std::string version = Kordex::kAgentVersion;
    size_t dots = 0;
    for (size_t i = 0; i < version.size(); ++i) {
        if (version[i] == '.' && ++dots == 3) return version.substr(0, i);
    }
    return version;
}

void PushField(lua_State* state, const char* key, const std::string& value) {
    lua_pushlstring(state, value.data(), value.size());
    lua_setfield(state, -2, key);
}

void PushField(lua_State* state, const char* key, lua_Integer value) {
    lua_pushinteger(state, value);
    lua_setfield(state, -2, key);
}

// Pushes the table `main` receives (runs inside LuaLib::PushProtected).
void PushEventTable(lua_State* state, const void* context) {
    const auto* event = static_cast<const RansomwareScriptEvent*>(context);
    lua_createtable(state, 0, 9);
    PushField(state, "processId", static_cast<lua_Integer>(event->processId));
    PushField(state, "parentProcessId", static_cast<lua_Integer>(event->parentProcessId));
    PushField(state, "fileOperation", static_cast<lua_Integer>(event->fileOperation));
    lua_pushnumber(state, static_cast<lua_Number>(event->entropy));
    lua_setfield(state, -2, "entropy");
    PushField(state, "filePath", event->filePath);
    PushField(state, "fileExtension", event->fileExtension);
    PushField(state, "filePreviousPath", event->filePreviousPath);
    PushField(state, "filePreviousExtension", event->filePreviousExtension);
    PushField(state, "headerString", event->headerString);
}

void PushPid(lua_State* state, const void* context) {
    lua_pushinteger(state, static_cast<lua_Integer>(*static_cast<const uint32_t*>(context)));
}

// PrepareCall + protected pushes + ProtectedCall, leaving the stack as it was on failure.
Status CallPrepared(LuaLib& lib, const std::string& name, LuaLib::Pusher push, const void* context, int argumentCount,
                    bool* result, bool checkDeadline) {
    lua_State* state = lib.GetState();
    if (state == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    const int top = lua_gettop(state);
    Status status = lib.PrepareCall(name);
    if (status != Status::Success) return status;
    if (push != nullptr) {
        status = lib.PushProtected(push, context);
        if (status != Status::Success) {
            lua_settop(state, top);
            return status;
        }
    }
    return lib.ProtectedCall(argumentCount, result, checkDeadline);
}

Status InvokeEmitCallback(RansomwareEmitCallback callback, const char* bytes, size_t length,
                          uintptr_t context) noexcept {
    try {
        return callback(reinterpret_cast<const uint8_t*>(bytes), length, context);
    } catch (const std::exception& error) {
        GLOG(Logging::Error, "Ransomware emit handler failed: %s", error.what());
    } catch (...) {
        GLOG(Logging::Error, "Ransomware emit handler failed");
    }
    return GLOG_FAIL(Status::UnexpectedFailure);
}

}  // namespace

// ---- Host functions ---------------------------------------------------------------------

RansomwareHostFunctions::RansomwareHostFunctions(RansomwareEmitCallback onEmit, uintptr_t context)
    : onEmit_(onEmit), context_(context) {
    functions["lemit"] = &RansomwareHostFunctions::Emit;
    functions["lversion"] = &RansomwareHostFunctions::Version;
    functions["lproduct"] = &RansomwareHostFunctions::Product;
}

// Runs as a Lua C function: no C++ object with a destructor may be alive across a call
// that can raise a Lua error.
int RansomwareHostFunctions::Emit(lua_State* state) {
    auto* self = dynamic_cast<RansomwareHostFunctions*>(LuaHostFunctions::FromState(state));
    if (self != nullptr && self->onEmit_ != nullptr && lua_gettop(state) > 0) {
        if (!LuaMsgpack::Pack(state)) {
            GLOG(Logging::Error, "Failed to pack the value emitted by the ransomware script");
            return luaL_argerror(state, 1, "value cannot be packed");
        }
        size_t length = 0;
        const char* bytes = lua_tolstring(state, -1, &length);
        const Status status = InvokeEmitCallback(self->onEmit_, bytes, length, self->context_);
        if (status != Status::Success) GLOG_STATUS(status);
        self->emittedBytes_ += static_cast<uint32_t>(length);
        lua_pop(state, 1);
    }
    lua_pushinteger(state, self != nullptr ? static_cast<lua_Integer>(self->emittedBytes_) : 0);
    return 1;
}

int RansomwareHostFunctions::Version(lua_State* state) {
    if (lua_gettop(state) == 0) {
        lua_pushstring(state, kInterfaceVersion);
        return 1;
    }
    static const std::string agentVersion = AgentVersionText();
    lua_pushlstring(state, agentVersion.data(), agentVersion.size());
    return 1;
}

int RansomwareHostFunctions::Product(lua_State* state) {
    lua_pushstring(state, kProduct);
    return 1;
}

// ---- Loading ----------------------------------------------------------------------------

namespace RansomwareMain {

Status SelfTest(const SharedHandle<LuaLib>& instance) {
    if (!instance || instance->GetState() == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    RansomwareScriptEvent sample;
    sample.entropy = 0.0;
    sample.filePath = "C:\\test.txt";
    sample.fileExtension = "txt";
    sample.headerString = "ABC123";
    bool result = false;
    Status status = CallPrepared(*instance, "main", &PushEventTable, &sample, 1, &result, false);
    if (status != Status::Success) {
        GLOG(Logging::Error, "Ransomware script self-test of main failed: %s", instance->GetLastError().c_str());
        return GLOG_FAIL(status);
    }
    const uint32_t pid = 0;
    status = CallPrepared(*instance, "RemoveProcessData", &PushPid, &pid, 1, &result, false);
    if (status != Status::Success) {
        GLOG(Logging::Error, "Ransomware script self-test of RemoveProcessData failed: %s",
             instance->GetLastError().c_str());
        return GLOG_FAIL(status);
    }
    return Status::Success;
}

Status LoadScript(RansomwareScriptSlot* slot, std::string_view script, std::string_view version,
                  std::string* error) {
    if (slot == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (error != nullptr) error->clear();
    if (slot->cancel != nullptr && slot->cancel->load()) return GLOG_FAIL(Status::Canceled);
    // The slot's own text may be what is being reloaded: copy before anything changes.
    std::string text(script);
    std::string versionText(version);

    SharedHandle<RansomwareHostFunctions> functions =
        MakeShared<RansomwareHostFunctions>(slot->onEmit, slot->emitContext);
    if (!functions) return GLOG_FAIL(Status::OutOfMemory);
    SharedHandle<LuaLib> instance = MakeShared<LuaLib>(kScriptMemoryMaximum, kScriptMaxRunSeconds,
                                                       SharedHandle<LuaHostFunctions>(functions));
    if (!instance) return GLOG_FAIL(Status::OutOfMemory);
    instance->SetName("ransomware script " + versionText);
    instance->SetCancelFlag(slot->cancel);
    // One run time for the whole load: whoever waits on it (the policy callback) waits no
    // longer than for one call.
    instance->LimitCallsTo(Platform::TickCount64() + static_cast<uint64_t>(kScriptMaxRunSeconds) * 1000);

    Status status = instance->Load(text.data(), text.size(), std::string_view());
    if (status != Status::Success) {
        GLOG(Logging::Error, "Ransomware script version %s did not load", versionText.c_str());
        if (error != nullptr) *error = instance->GetLastError();
        return GLOG_FAIL(status);
    }
    status = SelfTest(instance);
    if (status != Status::Success) {
        GLOG(Logging::Error, "Ransomware script version %s failed its self-test", versionText.c_str());
        if (error != nullptr) *error = instance->GetLastError();
        return GLOG_FAIL(status);
    }
    bool result = false;
    status = instance->CallFunction("GetGlobals", {}, &result, true);
    if (status != Status::Success) {
        GLOG(Logging::Error, "Ransomware script version %s failed GetGlobals: %s", versionText.c_str(),
             instance->GetLastError().c_str());
        if (error != nullptr) *error = instance->GetLastError();
        return GLOG_FAIL(status);
    }
    instance->LimitCallsTo(0);
    slot->instance = std::move(instance);
    {
        std::lock_guard guard(slot->installedLock);
        slot->version = std::move(versionText);
        slot->text = std::move(text);
    }
    GLOG(Logging::Info, "Installed ransomware script version %s", slot->version.c_str());
    return Status::Success;
}

}  // namespace RansomwareMain

// ---- Calls per event and per process -----------------------------------------------------

namespace MonitorFunctions {

Status CallMain(RansomwareScriptSlot* slot, const RansomwareScriptEvent& event) {
    if (slot == nullptr || !slot->instance) return GLOG_FAIL(Status::BadPointer);
    SharedHandle<LuaLib> instance = slot->instance;
    bool result = false;
    const Status status = CallPrepared(*instance, "main", &PushEventTable, &event, 1, &result, false);
    if (status != Status::Success) {
        GLOG(Logging::Error, "Ransomware script main failed: %s", instance->GetLastError().c_str());
        return GLOG_FAIL(status);
    }
    return CheckMemory(slot, event);
}

Status RemoveProcessData(RansomwareScriptSlot* slot, uint32_t pid) {
    if (slot == nullptr || !slot->instance) return GLOG_FAIL(Status::BadPointer);
    SharedHandle<LuaLib> instance = slot->instance;
    bool result = false;
    const Status status = CallPrepared(*instance, "RemoveProcessData", &PushPid, &pid, 1, &result, false);
    if (status != Status::Success) {
        GLOG(Logging::Error, "Ransomware script RemoveProcessData(%u) failed: %s", pid,
             instance->GetLastError().c_str());
        return GLOG_FAIL(status);
    }
    return Status::Success;
}

Status CheckMemory(RansomwareScriptSlot* slot, const RansomwareScriptEvent& event) {
    if (slot == nullptr || !slot->instance) return GLOG_FAIL(Status::BadPointer);
    SharedHandle<LuaLib> instance = slot->instance;
    if (instance->GetMemoryUsed() <= kGarbageCollectAbove) return Status::Success;

    bool result = false;
    const Status collected = CallPrepared(*instance, "GarbageCollect", nullptr, nullptr, 0, &result, false);
    if (collected == Status::Success && instance->GetMemoryUsed() <= kReloadAbove) return Status::Success;

    GLOG(Logging::Debug, "Ransomware reinitialization invoked due to memory usage (%d): %s",
         static_cast<int>(collected), event.filePath.c_str());
    const std::string text = slot->text;
    const std::string version = slot->version;
    const Status status = RansomwareMain::LoadScript(slot, text, version);
    if (status != Status::Success) {
        GLOG(Logging::Error, "Ransomware script reload failed; the old instance stays");
        return GLOG_FAIL(status);
    }
    return Status::Success;
}

}  // namespace MonitorFunctions

// ---- Emitted messages ---------------------------------------------------------------------

namespace RansomwareMessages {

Status Parse(const uint8_t* bytes, size_t length, Map* out) {
    if (bytes == nullptr || out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Map message;
    Status status = message.DeserializeBytes(bytes, length, ValueEncoding::Msgpack);
    if (status != Status::Success) {
        GLOG(Logging::Error, "Ignoring a ransomware script message that is not a map (%zu bytes)", length);
        return GLOG_FAIL(status);
    }
    status = message.SetBool("beta_alert", true);
    if (status != Status::Success) return GLOG_FAIL(status);
    *out = std::move(message);
    return Status::Success;
}

bool IsConfiguration(const Map& message) {
    return message.HasKey("clear_config");
}

Status ReadConfiguration(const Map& message, Configuration* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Configuration configuration;
    Status status = message.GetDouble("threshold", &configuration.threshold);
    if (status != Status::Success) {
        GLOG(Logging::Error, "Ignoring a ransomware configuration message without a numeric threshold");
        return GLOG_FAIL(status);
    }
    size_t count = 0;
    if (message.GetVectorSize("regexes", &count) == Status::Success) {
        for (size_t i = 0; i < count; ++i) {
            std::string pattern;
            if (message.GetStringAt("regexes", i, &pattern) != Status::Success) continue;
            if (configuration.patternCount > 0) configuration.pathExpression += '|';
            configuration.pathExpression += '(';
            configuration.pathExpression += pattern;
            configuration.pathExpression += ')';
            ++configuration.patternCount;
        }
    }
    if (message.GetVectorSize("strings", &count) == Status::Success) {
        for (size_t i = 0; i < count; ++i) {
            std::u16string extension;
            if (message.GetWideStringAt("strings", i, &extension) == Status::Success) {
                configuration.extensions.insert(std::move(extension));
            }
        }
    }
    *out = std::move(configuration);
    return Status::Success;
}

Status ReadVerdict(const Map& message, Verdict* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Verdict verdict;
    Status status = message.GetBool("is_alert", &verdict.isAlert);
    if (status != Status::Success) {
        GLOG(Logging::Error, "Ignoring a ransomware script message without a boolean is_alert");
        return GLOG_FAIL(status);
    }
    status = message.GetS64("pid", &verdict.pid);
    if (status != Status::Success) {
        GLOG(Logging::Error, "Ignoring a ransomware script message without an integer pid");
        return GLOG_FAIL(status);
    }
    bool beta = true;
    if (message.GetBool("beta_alert", &beta) == Status::Success) verdict.betaAlert = beta;
    *out = verdict;
    return Status::Success;
}

}  // namespace RansomwareMessages

}  // namespace gardelin
