// Map::Serialize and Map::Deserialize: the choice between the MessagePack and JSON forms of a
// document. Kept apart from Map.cpp so that code using only the tree does not pull in the
// readers.
#include <new>

#include "datamodel/Map.h"
#include "datamodel/ValueSupport.h"
#include "foundation/Buffer.h"
#include "foundation/Logging.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "Map";

}  // namespace

Status Map::Serialize(std::string* out, ValueEncoding encoding) const {
    switch (encoding) {
        case ValueEncoding::Msgpack: return ToMsgpack(out);
        case ValueEncoding::Json: return ToJson(out);
    }
    GLOG(Logging::Error, "Message serializer requested an invalid encoding");
    return Status::UnexpectedFailure;
}

Status Map::SerializeToBuffer(Buffer* out, ValueEncoding encoding) const {
    if (!out) return VALUE_FAIL(kLogSource, Status::InvalidParameter);
    std::string bytes;
    Status status = Serialize(&bytes, encoding);
    if (status != Status::Success) return status;
    status = out->Assign(bytes.data(), bytes.size());
    if (status != Status::Success) return VALUE_FAIL(kLogSource, status);
    return Status::Success;
}

Status Map::Deserialize(std::string_view input, ValueEncoding encoding) {
    switch (encoding) {
        case ValueEncoding::Msgpack: return FromMsgpack(input);
        case ValueEncoding::Json: return FromJson(input);
    }
    GLOG(Logging::Error, "Un-serialize requested with an invalid encoding");
    return Status::UnexpectedFailure;
}

Status Map::DeserializeBuffer(const Buffer& input, ValueEncoding encoding) {
    return Deserialize(input.View(), encoding);
}

Status Map::DeserializeBytes(const void* bytes, size_t length, ValueEncoding encoding) {
    if (!bytes && length != 0) return VALUE_FAIL(kLogSource, Status::InvalidParameter);
    return Deserialize(bytes ? std::string_view(static_cast<const char*>(bytes), length) : std::string_view(),
                       encoding);
}

}  // namespace gardelin
