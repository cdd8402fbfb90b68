// A small synchronous client for management-instrumentation queries (log source "Wmi"):
// connect to a namespace, run a WQL query, and get every returned object as a list of named
// values that print as text.
//
// Linux has no WMI service; the client answers from providers of its own. The namespace
// "ROOT\CIMV2" holds the one class the agent asks for, Win32_ComputerSystemProduct, served
// from the firmware's SMBIOS facts (/sys/class/dmi/id: UUID from product_uuid, Name from
// product_name, Vendor from sys_vendor, Version from product_version, IdentifyingNumber from
// product_serial, SKUNumber from product_sku). A field that cannot be read is a null value.
// Queries are "SELECT <*|name[, name...]> FROM <class>"; anything else (another class, an
// unknown property, a WHERE clause) is refused as the service refuses it.
//
// Threads: no locks; a client, its objects and values belong to the thread that uses them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

enum class WmiValueKind : uint32_t {
    String = 0,
    Boolean = 1,
    UInt64 = 2,
    UInt32 = 3,
    UInt16 = 4,
    UInt8 = 5,
    SInt64 = 6,
    SInt32 = 7,
    SInt16 = 8,
    SInt8 = 9,
    Null = 11,
    Array = 12,
    Reference = 13,
};

// CIM types (the values providers hand out).
namespace Cim {
inline constexpr uint32_t kSInt16 = 2;
inline constexpr uint32_t kSInt32 = 3;
inline constexpr uint32_t kReal32 = 4;
inline constexpr uint32_t kReal64 = 5;
inline constexpr uint32_t kString = 8;
inline constexpr uint32_t kBoolean = 11;
inline constexpr uint32_t kObject = 13;
inline constexpr uint32_t kSInt8 = 16;
inline constexpr uint32_t kUInt8 = 17;
inline constexpr uint32_t kUInt16 = 18;
inline constexpr uint32_t kUInt32 = 19;
inline constexpr uint32_t kSInt64 = 20;
inline constexpr uint32_t kUInt64 = 21;
inline constexpr uint32_t kDateTime = 101;
inline constexpr uint32_t kReference = 102;
inline constexpr uint32_t kChar16 = 103;
inline constexpr uint32_t kFlagArray = 0x2000;
}  // namespace Cim

// One property of a class object as a provider hands it out.
struct WmiProperty {
    std::u16string name;
    uint32_t cimType = 0;
    bool readable = true;  // false: fetching the property fails
    bool isNull = false;   // the property has no value
    std::u16string text;   // strings, datetimes, references
    uint64_t bits = 0;     // integers and booleans, in the low bits of their width
};

// A class object as a provider hands it out: its non-system properties in class order.
struct WmiClassObject {
    std::vector<WmiProperty> properties;
};

class WmiValue {
public:
    WmiValueKind kind = WmiValueKind::Null;
    std::u16string name;
    std::u16string text;
    bool boolean = false;
    uint64_t u64 = 0;
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    uint8_t u8 = 0;
    int64_t s64 = 0;
    int32_t s32 = 0;
    int16_t s16 = 0;
    int8_t s8 = 0;

    // The value as UTF-8 text: strings and references as they are, "true"/"false", numbers
    // in decimal, "<null>", "<array type>", "Unknown Value" for a kind outside the table;
    // empty when formatting fails.
    std::string ToString() const;
};

class WmiObject {
public:
    // Fills the values from a class object, one per property in its order; a property that
    // cannot be fetched is logged ("Failed to get WMI data for field [%s]") and kept as a
    // null value. Null object: -4 (InvalidState).
    Status Read(const WmiClassObject* object);

    std::vector<SharedHandle<WmiValue>> values;
};

class WmiClient {
public:
    // A new, unconnected client (empty handle without memory).
    static SharedHandle<WmiClient> Create();

    WmiClient() = default;
    ~WmiClient();
    WmiClient(const WmiClient&) = delete;
    WmiClient& operator=(const WmiClient&) = delete;

    // -2 (InvalidParameter) for an empty namespace; 0 at once when already connected;
    // -5 (ExternalFailure) for a namespace that does not exist (compared ignoring case).
    Status Connect(const std::u16string& nameSpace);

    // Runs a query and appends every returned object. -2 (InvalidParameter) for an empty query
    // or a null output; -4 (InvalidState) when not connected; -5 (ExternalFailure) when the
    // query is refused.
    Status Query(const std::u16string& query, std::vector<SharedHandle<WmiObject>>* out);

    void Disconnect();
    bool IsConnected() const { return connected_; }

private:
    bool connected_ = false;
    std::u16string nameSpace_;
};

}  // namespace gardelin
