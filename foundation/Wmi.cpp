#include "foundation/Wmi.h"

#include <cerrno>
#include <new>

#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "foundation/SystemStatus.h"
#include "foundation/Unicode.h"
#include "platform/Dmi.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "Wmi";

// The service's refusals (HRESULTs), kept as the system status of the -5 (ExternalFailure)
// failures.
constexpr uint32_t kInvalidNamespace = 0x8004100E;
constexpr uint32_t kInvalidClass = 0x80041010;
constexpr uint32_t kInvalidQuery = 0x80041017;

// Stores a refusal's HRESULT as the system status and yields the status, for the
// caller to log with it.
Status ComFailure(uint32_t result) {
    SystemStatus::Set(result);
    return Status::ExternalFailure;
}

std::u16string Upper(const std::u16string& text) {
    std::u16string out = text;
    for (char16_t& c : out) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    }
    return out;
}

std::u16string Trim(const std::u16string& text) {
    size_t begin = 0;
    size_t end = text.size();
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// The fields of Win32_ComputerSystemProduct in class order, with their DMI source.
struct ProductField {
    const char16_t* name;
    const char* dmiField;  // null: a constant text
    const char16_t* constant;
};
constexpr ProductField kProductFields[] = {
    {u"Caption", nullptr, u"Computer System Product"},
    {u"Description", nullptr, u"Computer System Product"},
    {u"IdentifyingNumber", "product_serial", nullptr},
    {u"Name", "product_name", nullptr},
    {u"SKUNumber", "product_sku", nullptr},
    {u"UUID", "product_uuid", nullptr},
    {u"Vendor", "sys_vendor", nullptr},
    {u"Version", "product_version", nullptr},
};

// A DMI field the machine does not have (or does not let us read) is a null property; one
// that could not be read just now (descriptors or memory used up, an I/O error) sets
// *readError, since a property left out then would change what callers derive from it.
WmiProperty ProductProperty(const ProductField& field, int* readError) {
    WmiProperty property;
    property.name = field.name;
    property.cimType = Cim::kString;
    if (field.dmiField == nullptr) {
        property.text = field.constant;
        return property;
    }
    std::string text;
    errno = 0;
    const bool read = Platform::Dmi::ReadField(field.dmiField, &text);
    const int err = errno;
    if (!read && (err == EMFILE || err == ENFILE || err == ENOMEM || err == EIO || err == EAGAIN || err == EINTR))
        *readError = err;
    if (!read || Strings::Utf8ToWide(text, &property.text) != Status::Success) {
        property.isNull = true;
        property.text.clear();
    }
    return property;
}

// "SELECT <*|a, b> FROM <class>" -> the class and the selected names (empty for "*"); the
// service's refusal code otherwise.
uint32_t ParseQuery(const std::u16string& query, std::u16string* className,
                    std::vector<std::u16string>* names, bool* all) {
    const std::u16string text = Trim(query);
    const std::u16string upper = Upper(text);
    if (upper.compare(0, 7, u"SELECT ") != 0) return kInvalidQuery;
    const size_t from = upper.find(u" FROM ");
    if (from == std::u16string::npos) return kInvalidQuery;
    const std::u16string list = Trim(text.substr(7, from - 7));
    *className = Trim(text.substr(from + 6));
    if (className->empty() || className->find_first_of(u" \t") != std::u16string::npos) return kInvalidQuery;
    *all = list == u"*";
    if (*all) return 0;
    size_t at = 0;
    while (at <= list.size()) {
        const size_t comma = list.find(u',', at);
        const std::u16string name =
            Trim(list.substr(at, comma == std::u16string::npos ? std::u16string::npos : comma - at));
        if (name.empty()) return kInvalidQuery;
        names->push_back(name);
        if (comma == std::u16string::npos) break;
        at = comma + 1;
    }
    return names->empty() ? kInvalidQuery : 0;
}

}  // namespace

std::string WmiValue::ToString() const {
    std::string out;
    Status status = Status::Success;
    switch (kind) {
        case WmiValueKind::String:
        case WmiValueKind::Reference: status = Strings::WideToUtf8(text, &out); break;
        case WmiValueKind::Boolean: out = boolean ? "true" : "false"; break;
        case WmiValueKind::UInt64:
            status = Strings::Format(&out, "%llu", static_cast<unsigned long long>(u64));
            break;
        case WmiValueKind::UInt32: status = Strings::Format(&out, "%u", u32); break;
        case WmiValueKind::UInt16: status = Strings::Format(&out, "%u", static_cast<unsigned>(u16)); break;
        case WmiValueKind::UInt8: status = Strings::Format(&out, "%u", static_cast<unsigned>(u8)); break;
        case WmiValueKind::SInt64: status = Strings::Format(&out, "%lld", static_cast<long long>(s64)); break;
        case WmiValueKind::SInt32: status = Strings::Format(&out, "%d", s32); break;
        case WmiValueKind::SInt16: status = Strings::Format(&out, "%d", static_cast<int>(s16)); break;
        case WmiValueKind::SInt8: status = Strings::Format(&out, "%d", static_cast<int>(s8)); break;
        case WmiValueKind::Null: out = "<null>"; break;
        case WmiValueKind::Array: out = "<array type>"; break;
        default: out = "Unknown Value"; break;
    }
    if (status != Status::Success) out.clear();
    return out;
}

Status WmiObject::Read(const WmiClassObject* object) {
    if (object == nullptr) return GLOG_FAIL(Status::InvalidState);
    for (const WmiProperty& property : object->properties) {
        auto value = MakeShared<WmiValue>();
        if (!value) return GLOG_FAIL(Status::OutOfMemory);
        try {
            value->name = property.name;
        } catch (const std::bad_alloc&) {
            return GLOG_FAIL(Status::OutOfMemory);
        }
        if (!property.readable) {
            GLOG(Logging::Error, "Failed to get WMI data for field [%s]",
                 Unicode(property.name).GetUtf8(true).c_str());
        } else if ((property.cimType & Cim::kFlagArray) != 0) {
            value->kind = WmiValueKind::Array;
        } else if (!property.isNull) {
            const uint64_t bits = property.bits;
            switch (property.cimType) {
                case Cim::kString:
                case Cim::kDateTime:
                    value->kind = WmiValueKind::String;
                    value->text = property.text;
                    break;
                case Cim::kReference:
                    value->kind = WmiValueKind::Reference;
                    value->text = property.text;
                    break;
                case Cim::kBoolean:
                    value->kind = WmiValueKind::Boolean;
                    value->boolean = (bits & 0xFFFF) != 0;
                    break;
                case Cim::kUInt64:
                    value->kind = WmiValueKind::UInt64;
                    value->u64 = bits;
                    break;
                case Cim::kUInt32:
                    value->kind = WmiValueKind::UInt32;
                    value->u32 = static_cast<uint32_t>(bits);
                    break;
                case Cim::kUInt16:
                    value->kind = WmiValueKind::UInt16;
                    value->u16 = static_cast<uint16_t>(bits);
                    break;
                case Cim::kUInt8:
                    value->kind = WmiValueKind::UInt8;
                    value->u8 = static_cast<uint8_t>(bits);
                    break;
                case Cim::kSInt64:
                    value->kind = WmiValueKind::SInt64;
                    value->s64 = static_cast<int64_t>(bits);
                    break;
                case Cim::kSInt32:
                    value->kind = WmiValueKind::SInt32;
                    value->s32 = static_cast<int32_t>(static_cast<uint32_t>(bits));
                    break;
                case Cim::kSInt16:
                    value->kind = WmiValueKind::SInt16;
                    value->s16 = static_cast<int16_t>(static_cast<uint16_t>(bits));
                    break;
                case Cim::kSInt8:
                    value->kind = WmiValueKind::SInt8;
                    value->s8 = static_cast<int8_t>(static_cast<uint8_t>(bits));
                    break;
                default: break;  // reals, CHAR16, embedded objects: null
            }
        }
        try {
            values.push_back(std::move(value));
        } catch (const std::bad_alloc&) {
            return GLOG_FAIL(Status::OutOfMemory);
        }
    }
    return Status::Success;
}

SharedHandle<WmiClient> WmiClient::Create() {
    return MakeShared<WmiClient>();
}

WmiClient::~WmiClient() {
    Disconnect();
}

Status WmiClient::Connect(const std::u16string& nameSpace) {
    if (nameSpace.empty()) return GLOG_FAIL(Status::InvalidParameter);
    if (connected_) return Status::Success;
    if (Upper(nameSpace) != u"ROOT\\CIMV2") {
        Disconnect();
        return GLOG_FAIL_SYSTEM(ComFailure(kInvalidNamespace));
    }
    try {
        nameSpace_ = nameSpace;
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    connected_ = true;
    return Status::Success;
}

Status WmiClient::Query(const std::u16string& query, std::vector<SharedHandle<WmiObject>>* out) {
    if (query.empty() || out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (!connected_) return GLOG_FAIL(Status::InvalidState);
    try {
        std::u16string className;
        std::vector<std::u16string> names;
        bool all = false;
        const uint32_t refused = ParseQuery(query, &className, &names, &all);
        if (refused != 0) return GLOG_FAIL_SYSTEM(ComFailure(refused));
        if (Upper(className) != u"WIN32_COMPUTERSYSTEMPRODUCT") {
            return GLOG_FAIL_SYSTEM(ComFailure(kInvalidClass));
        }

        WmiClassObject instance;
        int readError = 0;
        if (all) {
            for (const ProductField& field : kProductFields)
                instance.properties.push_back(ProductProperty(field, &readError));
        } else {
            // The service lists selected properties in class order, each once.
            for (const std::u16string& name : names) {
                bool known = false;
                for (const ProductField& field : kProductFields)
                    known = known || Upper(name) == Upper(field.name);
                if (!known) return GLOG_FAIL_SYSTEM(ComFailure(kInvalidQuery));
            }
            for (const ProductField& field : kProductFields) {
                for (const std::u16string& name : names) {
                    if (Upper(name) == Upper(field.name)) {
                        instance.properties.push_back(ProductProperty(field, &readError));
                        break;
                    }
                }
            }
        }
        if (readError != 0) return GLOG_FAIL_ERRNO(Status::ExternalFailure, readError);
        auto object = MakeShared<WmiObject>();
        if (!object) return GLOG_FAIL(Status::OutOfMemory);
        if (object->Read(&instance) == Status::Success) out->push_back(std::move(object));
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

void WmiClient::Disconnect() {
    connected_ = false;
    nameSpace_.clear();
}

}  // namespace gardelin
