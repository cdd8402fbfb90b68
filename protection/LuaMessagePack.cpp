#include "protection/LuaMessagePack.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "datamodel/MsgpackC.h"
#include "datamodel/MsgpackCursor.h"
#include "foundation/Logging.h"
#include "foundation/Status.h"

namespace gardelin::LuaMsgpack {
namespace {

constexpr char kLogSource[] = "LuaMsgpack";
constexpr size_t kGrowStep = 4096;

// Work done inside lua_pcall must not leave C++ objects with destructors in the frames a
// Lua error unwinds (Lua unwinds with longjmp), so everything below is plain data.

// The packed bytes, held in a block of the interpreter's own allocator so that they count
// against its memory cap; freed by the outer call whatever happens inside.
struct OutputBuffer {
    lua_Alloc allocate = nullptr;
    void* allocatorData = nullptr;
    uint8_t* data = nullptr;
    size_t used = 0;
    size_t capacity = 0;
    bool readOnly = false;
    Status status = Status::Success;  // why a write was refused
};

struct PackJob {
    OutputBuffer* output = nullptr;
    MsgpackC::Context context;
    size_t nodes = 0;
    Status status = Status::Success;
};

size_t WriteOutput(MsgpackC::Context* context, const void* source, size_t count) {
    auto* output = static_cast<OutputBuffer*>(context->buffer);
    if (output == nullptr || source == nullptr) return 0;
    if (output->readOnly) {
        output->status = GLOG_FAIL(Status::InvalidState);
        return 0;
    }
    if (count > kMaxObjectBytes || output->used + count > kMaxObjectBytes) {
        output->status = GLOG_FAIL(Status::TooBig);
        return 0;
    }
    if (output->used + count > output->capacity) {
        const size_t growth = count <= kGrowStep ? kGrowStep : count + kGrowStep;
        const size_t newCapacity = output->capacity + growth;
        if (newCapacity <= output->capacity) {
            output->status = GLOG_FAIL(Status::UnexpectedFailure);
            return 0;
        }
        void* grown = output->allocate(output->allocatorData, output->data, output->data ? output->capacity : 0,
                                       newCapacity);
        if (grown == nullptr) {
            output->status = GLOG_FAIL(Status::OutOfMemory);
            return 0;
        }
        output->data = static_cast<uint8_t*>(grown);
        output->capacity = newCapacity;
    }
    std::memcpy(output->data + output->used, source, count);
    output->used += count;
    return count;
}

Status WriteFailure(PackJob* job) {
    if (job->output->status != Status::Success) return job->output->status;
    return Status::MsgpackStateInvalid;
}

Status PackValue(lua_State* state, PackJob* job, int depth);

// A table whose traversal yields 1, 2, 3, ... and nothing else; *count gets the number of
// entries in either case.
bool IsArray(lua_State* state, int index, size_t* count) {
    bool array = true;
    lua_Integer expected = 1;
    size_t entries = 0;
    lua_pushnil(state);
    while (lua_next(state, index) != 0) {
        ++entries;
        if (array && !(lua_isinteger(state, -2) && lua_tointeger(state, -2) == expected)) array = false;
        if (array) ++expected;
        lua_pop(state, 1);
    }
    *count = entries;
    return array && entries > 0;
}

Status PackTable(lua_State* state, PackJob* job, int depth) {
    const int table = lua_absindex(state, -1);
    const int top = lua_gettop(state);
    size_t count = 0;
    const bool array = IsArray(state, table, &count);
    if (array) {
        if (!MsgpackC::WriteArray(&job->context, count)) return GLOG_FAIL(WriteFailure(job));
        for (size_t k = 1; k <= count; ++k) {
            lua_rawgeti(state, table, static_cast<lua_Integer>(k));
            const Status status = PackValue(state, job, depth);
            if (status != Status::Success) return status;
        }
    } else {
        if (!MsgpackC::WriteMap(&job->context, count)) return GLOG_FAIL(WriteFailure(job));
        lua_pushnil(state);
        while (lua_next(state, table) != 0) {
            lua_pushvalue(state, -2);  // key, value, key copy: the copy packs first
            Status status = PackValue(state, job, depth);  // the key copy
            if (status == Status::Success) status = PackValue(state, job, depth);  // the value
            if (status != Status::Success) {
                lua_settop(state, top);
                return status;
            }
        }
    }
    if (lua_gettop(state) != top) return GLOG_FAIL(Status::UnexpectedFailure);
    lua_pop(state, 1);
    return Status::Success;
}

// Packs the value at the top and removes it (on success; the caller restores the stack
// otherwise).
Status PackValue(lua_State* state, PackJob* job, int depth) {
    if (lua_gettop(state) == 0) return GLOG_FAIL(Status::InvalidState);
    if (++job->nodes > kMaxNodes) return GLOG_FAIL(Status::TooBig);
    MsgpackC::Context* context = &job->context;
    bool written = true;
    switch (lua_type(state, -1)) {
        case LUA_TBOOLEAN:
            written = lua_toboolean(state, -1) ? MsgpackC::WriteTrue(context) : MsgpackC::WriteFalse(context);
            break;
        case LUA_TNUMBER:
            if (lua_isinteger(state, -1)) {
                written = MsgpackC::WriteInteger(context, static_cast<int64_t>(lua_tointeger(state, -1)));
            } else {
                written = MsgpackC::WriteDouble(context, static_cast<double>(lua_tonumber(state, -1)));
            }
            break;
        case LUA_TSTRING: {
            size_t length = 0;
            const char* text = lua_tolstring(state, -1, &length);
            written = MsgpackC::WriteStr(context, text, length);
            break;
        }
        case LUA_TTABLE:
            if (depth < kMaxPackDepth) {
                if (!lua_checkstack(state, 3)) return GLOG_FAIL(Status::OutOfMemory);
                return PackTable(state, job, depth + 1);
            }
            written = MsgpackC::WriteNil(context);
            break;
        default:  // nil, functions, userdata, threads
            written = MsgpackC::WriteNil(context);
            break;
    }
    if (!written) return GLOG_FAIL(WriteFailure(job));
    lua_pop(state, 1);
    return Status::Success;
}

// lua_pcall body: [job (light userdata), value] -> packs the value.
int PackProtected(lua_State* state) {
    auto* job = static_cast<PackJob*>(lua_touserdata(state, 1));
    job->status = PackValue(state, job, 0);
    return 0;
}

// lua_pcall body: [output (light userdata)] -> the bytes as a string.
int PushOutput(lua_State* state) {
    const auto* output = static_cast<const OutputBuffer*>(lua_touserdata(state, 1));
    lua_pushlstring(state, reinterpret_cast<const char*>(output->data), output->used);
    return 1;
}

// ---- Unpacking ------------------------------------------------------------------------

struct UnpackJob {
    MsgpackCursor input;
    MsgpackC::Context context;
    size_t nodes = 0;
    Status status = Status::Success;
};

Status UnpackValue(lua_State* state, UnpackJob* job, int depth);

// Entries that the remaining bytes can hold at most (every value takes at least a byte).
int Presize(size_t announced, size_t remaining, size_t bytesPerEntry) {
    size_t room = remaining / bytesPerEntry;
    if (announced < room) room = announced;
    if (room > 1u << 20) room = 1u << 20;
    return static_cast<int>(room);
}

Status UnpackMap(lua_State* state, UnpackJob* job, uint32_t pairs, int depth) {
    lua_createtable(state, 0, Presize(pairs, job->input.Remaining(), 2));
    for (uint32_t i = 0; i < pairs; ++i) {
        Status status = UnpackValue(state, job, depth);
        if (status != Status::Success) {
            GLOG(Logging::Error, "Failed to unpack key correctly");
            if (status == Status::NotFound) return Status::Success;
            return GLOG_FAIL(Status::UnexpectedFailure);
        }
        const bool badKey = lua_isnil(state, -1) || (lua_type(state, -1) == LUA_TNUMBER && !lua_isinteger(state, -1) &&
                                                     std::isnan(lua_tonumber(state, -1)));
        if (badKey) {
            // Lua tables cannot hold a nil or NaN key.
            GLOG(Logging::Error, "Failed to unpack key correctly");
            lua_pop(state, 1);
            return GLOG_FAIL(Status::UnexpectedFailure);
        }
        status = UnpackValue(state, job, depth);
        if (status != Status::Success) {
            GLOG(Logging::Error, "Failed to unpack value correctly");
            lua_pop(state, 1);
            return GLOG_FAIL(Status::UnexpectedFailure);
        }
        lua_rawset(state, -3);
    }
    return Status::Success;
}

Status UnpackArray(lua_State* state, UnpackJob* job, uint32_t elements, int depth) {
    lua_createtable(state, Presize(elements, job->input.Remaining(), 1), 0);
    for (uint32_t k = 1; k <= elements; ++k) {
        const Status status = UnpackValue(state, job, depth);
        if (status != Status::Success) {
            GLOG(Logging::Error, "Failed to unpack array element correctly");
            if (status == Status::NotFound) return Status::Success;
            return GLOG_FAIL(Status::UnexpectedFailure);
        }
        lua_rawseti(state, -2, static_cast<lua_Integer>(k));
    }
    return Status::Success;
}

// Pushes one value read from the input; on failure nothing of it stays on the stack.
Status UnpackValue(lua_State* state, UnpackJob* job, int depth) {
    if (job->input.Remaining() == 0) return GLOG_FAIL(Status::NotFound);
    if (++job->nodes > kMaxNodes) return GLOG_FAIL(Status::TooBig);
    if (!lua_checkstack(state, 3)) return GLOG_FAIL(Status::OutOfMemory);
    MsgpackC::Object object;
    if (!MsgpackC::ReadObject(&job->context, &object)) {
        GLOG(Logging::Error, "Lua/Msgpack (cmp) read object error [%d]::[%s]", static_cast<int>(job->context.error),
             MsgpackC::ErrorText(&job->context));
        return GLOG_FAIL(Status::MsgpackStateInvalid);
    }
    int64_t integer = 0;
    if (MsgpackC::IntegerValue(object, &integer)) {
        lua_pushinteger(state, static_cast<lua_Integer>(integer));
        return Status::Success;
    }
    switch (object.type) {
        case MsgpackC::Nil:
            lua_pushnil(state);
            return Status::Success;
        case MsgpackC::Boolean:
            lua_pushboolean(state, object.as.boolean ? 1 : 0);
            return Status::Success;
        case MsgpackC::Float:
            lua_pushnumber(state, static_cast<lua_Number>(object.as.flt));
            return Status::Success;
        case MsgpackC::Double:
            lua_pushnumber(state, static_cast<lua_Number>(object.as.dbl));
            return Status::Success;
        default:
            break;
    }
    if (MsgpackC::IsString(object) || MsgpackC::IsBinary(object)) {
        std::string_view text;
        if (!job->input.Take(object.as.size, &text)) return GLOG_FAIL(Status::TooBig);
        lua_pushlstring(state, text.data(), text.size());
        return Status::Success;
    }
    if (MsgpackC::IsMap(object) || MsgpackC::IsArray(object)) {
        if (depth >= kMaxUnpackDepth) return GLOG_FAIL(Status::TooBig);
        const Status status = MsgpackC::IsMap(object) ? UnpackMap(state, job, object.as.size, depth + 1)
                                                      : UnpackArray(state, job, object.as.size, depth + 1);
        if (status != Status::Success) lua_pop(state, 1);
        return status;
    }
    return GLOG_FAIL(Status::UnexpectedFailure);  // extension types
}

// lua_pcall body: [job (light userdata)] -> the value.
int UnpackProtected(lua_State* state) {
    auto* job = static_cast<UnpackJob*>(lua_touserdata(state, 1));
    lua_settop(state, 0);
    job->status = UnpackValue(state, job, 0);
    return job->status == Status::Success ? 1 : 0;
}

}  // namespace

bool Pack(lua_State* state) {
    if (state == nullptr) {
        (void)GLOG_FAIL(Status::UnexpectedFailure);
        return false;
    }
    const int top = lua_gettop(state);
    if (top == 0) {
        (void)GLOG_FAIL(Status::InvalidState);
        return false;
    }
    if (!lua_checkstack(state, 3)) {
        (void)GLOG_FAIL(Status::OutOfMemory);
        lua_pop(state, 1);
        return false;
    }
    OutputBuffer output;
    output.allocate = lua_getallocf(state, &output.allocatorData);
    PackJob job;
    job.output = &output;
    MsgpackC::Init(&job.context, &output, nullptr, &WriteOutput);

    // [value] -> [PackProtected, job, value]
    lua_pushcfunction(state, &PackProtected);
    lua_insert(state, -2);
    lua_pushlightuserdata(state, &job);
    lua_insert(state, -2);
    int luaStatus = lua_pcall(state, 2, 0, 0);
    Status status = job.status;
    if (luaStatus != LUA_OK) {
        GLOG(Logging::Error, "Lua/Msgpack packing failed: %s", lua_tostring(state, -1));
        lua_pop(state, 1);
        status = GLOG_FAIL(luaStatus == LUA_ERRMEM ? Status::OutOfMemory : Status::UnexpectedFailure);
    }
    if (status == Status::Success) {
        lua_pushcfunction(state, &PushOutput);
        lua_pushlightuserdata(state, &output);
        luaStatus = lua_pcall(state, 1, 1, 0);
        if (luaStatus != LUA_OK) {
            lua_pop(state, 1);
            status = GLOG_FAIL(Status::OutOfMemory);
        }
    }
    if (output.data != nullptr) output.allocate(output.allocatorData, output.data, output.capacity, 0);
    if (status != Status::Success) {
        GLOG(Logging::Error, "Failed to pack Lua value (%s)", Status::ToString(status));
        lua_settop(state, top - 1);
        return false;
    }
    return true;
}

bool Unpack(lua_State* state) {
    if (state == nullptr) {
        (void)GLOG_FAIL(Status::UnexpectedFailure);
        return false;
    }
    if (lua_gettop(state) == 0 || lua_type(state, -1) != LUA_TSTRING) {
        (void)GLOG_FAIL(Status::InvalidParameter);
        return false;
    }
    if (!lua_checkstack(state, 3)) {
        (void)GLOG_FAIL(Status::OutOfMemory);
        return false;
    }
    size_t length = 0;
    // The string stays on the stack below the call, so its bytes stay valid throughout.
    const char* bytes = lua_tolstring(state, -1, &length);
    if (length > kMaxObjectBytes) {
        (void)GLOG_FAIL(Status::TooBig);
        return false;
    }
    UnpackJob job;
    job.input = MsgpackCursor(bytes, length);
    job.input.Attach(&job.context);

    lua_pushcfunction(state, &UnpackProtected);
    lua_pushlightuserdata(state, &job);
    const int luaStatus = lua_pcall(state, 1, 1, 0);
    if (luaStatus != LUA_OK) {
        GLOG(Logging::Error, "Lua/Msgpack unpacking failed: %s", lua_tostring(state, -1));
        lua_pop(state, 1);
        (void)GLOG_FAIL(luaStatus == LUA_ERRMEM ? Status::OutOfMemory : Status::UnexpectedFailure);
        return false;
    }
    if (job.status != Status::Success) {
        lua_pop(state, 1);  // the nil that stands for the missing result
        return false;
    }
    return true;
}

}  // namespace gardelin::LuaMsgpack
