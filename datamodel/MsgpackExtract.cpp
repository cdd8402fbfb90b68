#include "datamodel/MsgpackExtract.h"

#include <array>
#include <new>
#include <string_view>

#include "datamodel/MsgpackC.h"
#include "datamodel/MsgpackReadBuffer.h"
#include "foundation/Buffer.h"
#include "foundation/Logging.h"

namespace gardelin::Msgpack {
namespace {

constexpr char kLogSource[] = "Msgpack";

using MsgpackC::Object;

// One walk over one input. Every failure is logged where it is found; ExtractFields logs
// the result once more.
class FieldWalker {
public:
    FieldWalker(const KeySet& excludedKeys, const KeySet* collectedKeys, IntegerValues* integerValues,
                StringValues* stringValues)
        : excludedKeys_(excludedKeys),
          collectedKeys_(collectedKeys),
          integerValues_(integerValues),
          stringValues_(stringValues) {
        MsgpackC::Init(&context_, &reader_, &MsgpackReadBuffer::Read, nullptr);
    }

    Status Load(const void* data, size_t length) {
        if (!reader_.Assign(data, length)) return GLOG_FAIL(Status::OutOfMemory);
        return Status::Success;
    }

    bool Empty() const { return reader_.Remaining() == 0; }

    Status Walk(size_t* keptCount);

private:
    Status ReadObject(Object* object) {
        if (!MsgpackC::ReadObject(&context_, object)) {
            LogReadError();
            return GLOG_FAIL(Status::MsgpackStateInvalid);
        }
        return Status::Success;
    }

    void LogReadError() const {
        GLOG(Logging::Error, "Lua/Msgpack Error! cmp read object error [%d]::[%s]",
             static_cast<int>(context_.error), MsgpackC::ErrorText(&context_));
    }

    // The payload of a string, binary or extension, taken or skipped only when it is all
    // there.
    Status TakePayload(size_t length, std::string_view* payload) {
        if (!reader_.Take(length, payload)) return GLOG_FAIL(Status::TooBig);
        return Status::Success;
    }

    // A container announcing more elements than there are bytes left cannot be genuine:
    // every element takes at least one byte (a map entry two). Its walk would end at a
    // marker read past the input, so it ends here at once the same way, without looping
    // over a count of up to 4G.
    Status CheckCount(const Object& object) {
        const size_t perElement = MsgpackC::IsMap(object) ? 2 : 1;
        if (object.as.size > reader_.Remaining() / perElement) {
            context_.error = MsgpackC::TypeMarkerReading;
            LogReadError();
            return GLOG_FAIL(Status::MsgpackStateInvalid);
        }
        return Status::Success;
    }

    static size_t PayloadSize(const Object& object) {
        if (MsgpackC::IsExt(object)) return object.as.ext.size;
        if (MsgpackC::IsString(object) || MsgpackC::IsBinary(object)) return object.as.size;
        return 0;
    }

    Status CheckArray(const Object& array);
    Status SkipValue(const Object& value, size_t depth);
    Status Collect(std::string_view key, int64_t value);
    Status Collect(std::string_view key, std::string_view value);

    const KeySet& excludedKeys_;
    const KeySet* collectedKeys_;
    IntegerValues* integerValues_;
    StringValues* stringValues_;
    MsgpackReadBuffer reader_;
    MsgpackC::Context context_;
};

Status FieldWalker::Walk(size_t* keptCount) {
    Object map;
    Status status = ReadObject(&map);
    if (status != Status::Success) return status;
    if (!MsgpackC::IsMap(map)) return GLOG_FAIL(Status::MsgpackStateInvalid);
    status = CheckCount(map);
    if (status != Status::Success) return status;

    size_t count = 0;
    for (uint32_t entry = 0; entry < map.as.size; ++entry) {
        Object keyObject;
        status = ReadObject(&keyObject);
        if (status != Status::Success) return status;
        if (!MsgpackC::IsString(keyObject)) return GLOG_FAIL(Status::MsgpackStateInvalid);
        std::string_view key;
        status = TakePayload(keyObject.as.size, &key);
        if (status != Status::Success) return status;

        const bool excluded = excludedKeys_.find(key) != excludedKeys_.end();
        const bool collected =
            collectedKeys_ != nullptr && collectedKeys_->find(key) != collectedKeys_->end();

        Object value;
        status = ReadObject(&value);
        if (status != Status::Success) return status;

        int64_t integer = 0;
        if (MsgpackC::IntegerValue(value, &integer)) {
            if (!excluded) ++count;
            if (collected && integerValues_ != nullptr) status = Collect(key, integer);
        } else if (MsgpackC::IsString(value)) {
            if (!excluded) ++count;
            std::string_view text;
            status = TakePayload(value.as.size, &text);
            if (status == Status::Success && collected && stringValues_ != nullptr)
                status = Collect(key, text);
        } else if (MsgpackC::IsArray(value)) {
            if (!excluded) ++count;
            status = CheckArray(value);
        } else {
            GLOG(Logging::Debug, "Lua/Msgpack Error! Skipping unsupported MBM data type: %u",
                 static_cast<unsigned>(value.type));
            status = SkipValue(value, 2);
        }
        if (status != Status::Success) return status;
    }
    *keptCount = count;
    return Status::Success;
}

// An array value is kept only when it is flat and holds integers only or strings only (the
// first element decides); its elements are checked and skipped, never collected.
Status FieldWalker::CheckArray(const Object& array) {
    Status status = CheckCount(array);
    if (status != Status::Success) return status;
    bool first = true;
    bool ofStrings = false;
    for (uint32_t index = 0; index < array.as.size; ++index) {
        Object element;
        status = ReadObject(&element);
        if (status != Status::Success) return status;
        const bool isInteger = MsgpackC::IntegerValue(element, nullptr);
        const bool isString = MsgpackC::IsString(element);
        if (!isInteger && !isString) {
            GLOG(Logging::Debug, "Lua/Msgpack Error! Unsupported MBM array data type: %u",
                 static_cast<unsigned>(element.type));
            return GLOG_FAIL(Status::UnexpectedFailure);
        }
        if (first) {
            ofStrings = isString;
            first = false;
        } else if (isString != ofStrings) {
            return GLOG_FAIL(Status::UnexpectedFailure);
        }
        if (isString) {
            std::string_view ignored;
            status = TakePayload(element.as.size, &ignored);
            if (status != Status::Success) return status;
        }
    }
    return Status::Success;
}

// Skips one value whole, its payload or every nested element, without recursion. `depth`
// is the nesting level the value itself sits at if it is a container.
Status FieldWalker::SkipValue(const Object& value, size_t depth) {
    std::string_view ignored;
    if (!MsgpackC::IsMap(value) && !MsgpackC::IsArray(value))
        return TakePayload(PayloadSize(value), &ignored);

    // Objects still to be skipped in each open container, innermost last.
    std::array<uint64_t, kMaxNestingDepth> pending;
    size_t open = 0;
    Object container = value;
    for (;;) {
        if (depth + open > kMaxNestingDepth) {
            GLOG(Logging::Error, "Lua/Msgpack Error! Nesting deeper than %zu levels", kMaxNestingDepth);
            return GLOG_FAIL(Status::MsgpackStateInvalid);
        }
        Status status = CheckCount(container);
        if (status != Status::Success) return status;
        pending[open++] = MsgpackC::IsMap(container) ? 2ull * container.as.size : container.as.size;

        // Read until the next nested container opens or every open one is done.
        bool opened = false;
        while (open > 0 && !opened) {
            if (pending[open - 1] == 0) {
                --open;
                continue;
            }
            --pending[open - 1];
            Object element;
            status = ReadObject(&element);
            if (status != Status::Success) return status;
            if (MsgpackC::IsMap(element) || MsgpackC::IsArray(element)) {
                container = element;
                opened = true;
            } else {
                status = TakePayload(PayloadSize(element), &ignored);
                if (status != Status::Success) return status;
            }
        }
        if (!opened) return Status::Success;
    }
}

Status FieldWalker::Collect(std::string_view key, int64_t value) {
    try {
        if (integerValues_->find(key) == integerValues_->end())
            integerValues_->emplace(std::string(key), value);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

Status FieldWalker::Collect(std::string_view key, std::string_view value) {
    try {
        if (stringValues_->find(key) == stringValues_->end()) {
            stringValues_->emplace(std::string(key), std::string(value));
        }
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

}  // namespace

Status ExtractFields(uint32_t* keptCount, const void* data, size_t length, const KeySet& excludedKeys,
                     const KeySet* collectedKeys, IntegerValues* integerValues, StringValues* stringValues) {
    if (keptCount == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    FieldWalker walker(excludedKeys, collectedKeys, integerValues, stringValues);
    Status status = walker.Load(data, length);
    if (status == Status::Success && walker.Empty()) return Status::Success;
    size_t count = 0;
    if (status == Status::Success) status = walker.Walk(&count);
    if (status != Status::Success) return GLOG_FAIL(status);
    *keptCount = static_cast<uint32_t>(count);
    return Status::Success;
}

Status ExtractFields(uint32_t* keptCount, const Buffer& input, const KeySet& excludedKeys,
                     const KeySet* collectedKeys, IntegerValues* integerValues, StringValues* stringValues) {
    return ExtractFields(keptCount, input.Data(), input.Size(), excludedKeys, collectedKeys, integerValues,
                         stringValues);
}

}  // namespace gardelin::Msgpack
