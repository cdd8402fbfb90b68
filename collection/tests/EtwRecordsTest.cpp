// The record helpers every trace-born event goes through: the common fields, the property
// walk over a real payload, and the message built from a template.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "collection/EtwRecords.h"
#include "datamodel/SecurityEvent.h"
#include "foundation/testing/LogCapture.h"
#include "platform/TraceSession.h"

namespace gardelin {
namespace {

using Platform::Trace::EventRecord;
using Platform::Trace::PropertyInfo;
using Platform::Trace::TraceEventInfo;

// Little-endian payload writer.
struct Payload {
    std::vector<uint8_t> bytes;
    Payload& U32(uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Payload& U64(uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Payload& Wide(const std::u16string& text) {
        for (char16_t c : text) {
            bytes.push_back(static_cast<uint8_t>(c & 0xFF));
            bytes.push_back(static_cast<uint8_t>(c >> 8));
        }
        bytes.push_back(0);
        bytes.push_back(0);
        return *this;
    }
    Payload& Raw(std::initializer_list<uint8_t> raw) {
        bytes.insert(bytes.end(), raw);
        return *this;
    }
};

PropertyInfo Property(std::u16string name, uint16_t inType, uint32_t flags = 0, uint16_t count = 1,
                      uint16_t length = 0) {
    PropertyInfo p;
    p.name = std::move(name);
    p.inType = inType;
    p.flags = flags;
    p.count = count;
    p.length = length;
    return p;
}

EventRecord RecordOver(const std::vector<uint8_t>& bytes,
                       uint16_t flags = Platform::Trace::kHeaderFlag64BitHeader) {
    EventRecord record;
    record.header.flags = flags;
    record.userData = bytes.empty() ? nullptr : bytes.data();
    record.userDataLength = static_cast<uint16_t>(bytes.size());
    return record;
}

EtwPropertyPairs Pairs(std::initializer_list<std::pair<std::u16string, std::u16string>> list) {
    return EtwPropertyPairs(list);
}

TEST(EtwRecords, FillCommonFieldsCopiesDescriptorTimeAndManifestTexts) {
    EventRecord record;
    record.header.timeStamp = 133000000000000000;
    record.header.descriptor.id = 5861;
    record.header.descriptor.opcode = 12;
    record.header.descriptor.task = 7;
    record.header.descriptor.keyword = 0x8000000000000010ull;
    TraceEventInfo info;
    info.eventMessage = u"Operation %1";
    info.opcodeName = u"Start";

    EtwEvent event;
    ETW::FillCommonFields(&event, info, record);
    EXPECT_EQ(event.EventId(), 5861u);
    EXPECT_EQ(event.Opcode(), 12u);
    EXPECT_EQ(event.Task(), 7u);
    EXPECT_EQ(event.Keyword(), 0x8000000000000010ull);
    EXPECT_EQ(event.TimestampValue(), 133000000000000000ull);
    EXPECT_EQ(event.EventMessageOriginal(), u"Operation %1");
    EXPECT_EQ(event.OpcodeName(), u"Start");

    // A manifest without template or opcode name leaves both unassigned.
    EtwEvent bare;
    ETW::FillCommonFields(&bare, TraceEventInfo{}, record);
    EXPECT_FALSE(bare.HasEventMessageOriginal());
    EXPECT_FALSE(bare.HasOpcodeName());
}

TEST(EtwRecords, FormatPropertiesWalksThePayloadAndSkipsWhatItCannotFormat) {
    using namespace Platform::Trace;
    // UInt32 7 (unnamed), a structure, a param-count array and a count-2 array (none of
    // them read: the cursor stays), "abc", a pointer, a binary whose length property 0
    // gives (7, but only 2 bytes are left: empty, nothing read), then a 2-byte binary.
    const std::vector<uint8_t> bytes =
        Payload().U32(7).Wide(u"abc").U64(0x1122334455667788ull).Raw({0xAB, 0xCD}).bytes;
    TraceEventInfo info;
    info.properties = {
        Property(u"", kInUInt32),
        Property(u"Struct", kInNull, kPropertyStruct),
        Property(u"Counted", kInUInt32, kPropertyParamCount),
        Property(u"Pair", kInUInt32, 0, 2),
        Property(u"Name", kInUnicodeString),
        Property(u"Address", kInPointer),
        Property(u"TooLong", kInBinary, kPropertyParamLength, 1, 0),
        Property(u"Bytes", kInBinary, 0, 1, 2),
    };

    EtwPropertyPairs pairs;
    ASSERT_EQ(ETW::FormatProperties(RecordOver(bytes), info, &pairs), Status::Success);
    EXPECT_EQ(pairs, Pairs({{u"1", u"7"},
                            {u"Name", u"abc"},
                            {u"Address", u"0x1122334455667788"},
                            {u"TooLong", u""},
                            {u"Bytes", u"0xABCD"}}));

    // Without the 64-bit flag a pointer is 4 bytes: the next 4 bytes are the rest of the
    // 64-bit value, and a property whose value is not all there is empty and reads nothing.
    info.properties = {Property(u"Address", kInPointer), Property(u"High", kInUInt32),
                       Property(u"Beyond", kInUInt64), Property(u"Tail", kInBinary, 0, 1, 2)};
    const std::vector<uint8_t> small = Payload().U64(0x1122334455667788ull).Raw({0x01, 0x02}).bytes;
    ASSERT_EQ(ETW::FormatProperties(RecordOver(small, 0), info, &pairs), Status::Success);
    EXPECT_EQ(
        pairs,
        Pairs(
            {{u"Address", u"0x55667788"}, {u"High", u"287454020"}, {u"Beyond", u""}, {u"Tail", u"0x0102"}}));
}

TEST(EtwRecords, FormatPropertiesTakesALengthFromAnEarlierProperty) {
    using namespace Platform::Trace;
    const std::vector<uint8_t> bytes = Payload().U32(3).Raw({0x0A, 0x0B, 0x0C, 0x0D}).bytes;
    TraceEventInfo info;
    // "Self" names itself as its length's property: no length, so it is empty and the
    // bytes stay for "Data", whose length "Size" gives.
    info.properties = {Property(u"Size", kInUInt32), Property(u"Self", kInBinary, kPropertyParamLength, 1, 1),
                       Property(u"Data", kInBinary, kPropertyParamLength, 1, 0),
                       Property(u"Last", kInUInt8 /* the byte after the 3 */)};
    EtwPropertyPairs pairs;
    ASSERT_EQ(ETW::FormatProperties(RecordOver(bytes), info, &pairs), Status::Success);
    EXPECT_EQ(pairs, Pairs({{u"Size", u"3"}, {u"Self", u""}, {u"Data", u"0x0A0B0C"}, {u"Last", u"13"}}));
}

TEST(EtwRecords, FormatPropertiesOfARecordWithoutUserData) {
    TraceEventInfo info;
    info.properties = {Property(u"Value", Platform::Trace::kInUInt32)};
    EventRecord record;
    record.userDataLength = 16;  // a length without bytes reads nothing
    EtwPropertyPairs pairs = Pairs({{u"stale", u"x"}});
    ASSERT_EQ(ETW::FormatProperties(record, info, &pairs), Status::Success);
    EXPECT_EQ(pairs, Pairs({{u"Value", u""}}));
    EXPECT_EQ(ETW::FormatProperties(record, info, nullptr), Status::InvalidParameter);
}

TEST(EtwRecords, FormatMessage) {
    struct Case {
        const char* what;
        std::u16string messageTemplate;
        EtwPropertyPairs pairs;
        Status status;
        std::u16string text;  // when the status is 0
        int warningIndex;     // -1000: no warning expected
    };
    const EtwPropertyPairs two = Pairs({{u"QueryName", u"example.org"}, {u"QueryType", u"28"}});
    const std::vector<Case> cases = {
        {"both values", u"Query %1 of type %2 (%1)", two, Status::Success,
         u"Query example.org of type 28 (example.org)", -1000},
        {"no marker", u"Plain text", two, Status::Success, u"Plain text", -1000},
        {"beyond the pairs", u"Query %3", two, Status::UnexpectedFailure, u"", 3},
        {"not a digit", u"100%x done", two, Status::UnexpectedFailure, u"", 'x' - 48},
        {"zero", u"%0", two, Status::UnexpectedFailure, u"", 0},
        {"percent at the end", u"done %", two, Status::UnexpectedFailure, u"", -1000},
        {"no pairs", u"Query %1", {}, Status::UnexpectedFailure, u"", -1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::LogCapture log(Logging::Warning);
        std::u16string out = u"untouched";
        EXPECT_EQ(ETW::FormatMessage(&out, c.messageTemplate, c.pairs), c.status);
        EXPECT_EQ(out, c.status == Status::Success ? c.text : u"untouched");
        if (c.warningIndex == -1000) {
            EXPECT_EQ(log.Count("Failed to process ETW message"), 0u);
        } else {
            std::string templateText(c.messageTemplate.begin(), c.messageTemplate.end());
            EXPECT_TRUE(log.Contains("Failed to process ETW message [" + templateText + "] at index [" +
                                     std::to_string(c.warningIndex) + "]"));
        }
    }
}

}  // namespace
}  // namespace gardelin
