// DNS messages read by bound: answers of the kinds a lookup gets, names through compression,
// and hostile messages (cut, lying counts, pointer loops, bad labels, record data that does
// not fit) refused with a reason, never read outside their bytes.
#include "platform/DnsMessage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace gardelin::Platform::Dns {
namespace {

using Bytes = std::vector<uint8_t>;

// A message put together field by field, big-endian as on the wire.
class Wire {
public:
    Wire& U8(uint8_t value) {
        bytes_.push_back(value);
        return *this;
    }
    Wire& U16(uint16_t value) { return U8(static_cast<uint8_t>(value >> 8)).U8(static_cast<uint8_t>(value)); }
    Wire& U32(uint32_t value) { return U16(static_cast<uint16_t>(value >> 16)).U16(static_cast<uint16_t>(value)); }
    Wire& Header(uint16_t flags, uint16_t questions, uint16_t answers) {
        return U16(0x1234).U16(flags).U16(questions).U16(answers).U16(0).U16(0);
    }
    // Labels then the root; "" writes the root alone.
    Wire& Name(const std::vector<std::string>& labels) {
        for (const std::string& label : labels) {
            U8(static_cast<uint8_t>(label.size()));
            bytes_.insert(bytes_.end(), label.begin(), label.end());
        }
        return U8(0);
    }
    Wire& Pointer(uint16_t offset) { return U16(static_cast<uint16_t>(0xC000 | offset)); }
    Wire& Question(uint16_t type) { return U16(type).U16(1); }
    // Type, class, TTL and the data's length (the data follows).
    Wire& RecordHead(uint16_t type, uint16_t length) { return U16(type).U16(1).U32(300).U16(length); }
    Wire& Raw(const Bytes& data) {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return *this;
    }
    size_t Size() const { return bytes_.size(); }
    const Bytes& Data() const { return bytes_; }

private:
    Bytes bytes_;
};

constexpr uint16_t kResponse = 0x8180;

// "a.example" asked; the question's name is at 12.
Wire Asked(uint16_t type, uint16_t answers, uint16_t flags = kResponse) {
    Wire wire;
    wire.Header(flags, 1, answers).Name({"a", "example"}).Question(type);
    return wire;
}

TEST(DnsMessageTest, AnswersOfALookupAreReadWithTheirTexts) {
    // Two addresses for the asked name, by pointer.
    Wire a = Asked(kTypeA, 2);
    a.Pointer(12).RecordHead(kTypeA, 4).Raw({192, 0, 2, 1}).Pointer(12).RecordHead(kTypeA, 4).Raw({192, 0, 2, 2});
    Message message;
    std::string error;
    ASSERT_TRUE(Parse(a.Data(), &message, &error)) << error;
    EXPECT_EQ(message.id, 0x1234);
    EXPECT_TRUE(message.IsResponse());
    EXPECT_EQ(message.ResponseCode(), 0);
    ASSERT_EQ(message.questions.size(), 1u);
    EXPECT_EQ(message.questions[0].name, "a.example");
    EXPECT_EQ(message.questions[0].type, kTypeA);
    ASSERT_EQ(message.answers.size(), 2u);
    EXPECT_EQ(message.answers[0].name, "a.example");
    EXPECT_EQ(message.answers[0].ttl, 300u);
    EXPECT_EQ(message.answers[0].data, "192.0.2.1");
    EXPECT_EQ(message.answers[1].data, "192.0.2.2");

    // An alias whose target is compressed against the question, then the target's address
    // (its owner a pointer to the alias's data), then a record type kept without text.
    Wire alias = Asked(kTypeAaaa, 3);
    alias.Pointer(12).RecordHead(kTypeCname, 4).Raw({1, 'b'}).Pointer(14);  // "b.example"
    const uint16_t target = static_cast<uint16_t>(alias.Size() - 4);
    Bytes v6(16, 0);
    v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = 0xb8, v6[15] = 1;
    alias.Pointer(target).RecordHead(kTypeAaaa, 16).Raw(v6);
    alias.Pointer(target).RecordHead(16, 3).Raw({2, 'h', 'i'});  // TXT
    ASSERT_TRUE(Parse(alias.Data(), &message, &error)) << error;
    ASSERT_EQ(message.answers.size(), 3u);
    EXPECT_EQ(message.answers[0].data, "b.example");
    EXPECT_EQ(message.answers[1].name, "b.example");
    EXPECT_EQ(message.answers[1].data, "2001:db8::1");
    EXPECT_EQ(message.answers[2].type, 16);
    EXPECT_EQ(message.answers[2].data, "");

    // A name error has no answers; odd bytes in labels are escaped; the root is ".".
    Wire missing;
    missing.Header(0x8183, 2, 0).Name({"x.y", std::string("\x01\\z", 3)}).Question(kTypeA).Name({}).Question(kTypeNs);
    ASSERT_TRUE(Parse(missing.Data(), &message, &error)) << error;
    EXPECT_EQ(message.ResponseCode(), 3);
    EXPECT_TRUE(message.answers.empty());
    EXPECT_EQ(message.questions[0].name, "x\\.y.\\001\\\\z");
    EXPECT_EQ(message.questions[1].name, ".");

    // Over TCP: the same message behind its length; bytes after it are not read.
    Bytes stream = {0, static_cast<uint8_t>(a.Size())};
    stream.insert(stream.end(), a.Data().begin(), a.Data().end());
    stream.push_back(0xFF);
    ASSERT_TRUE(ParseStream(stream, &message, &error)) << error;
    EXPECT_EQ(message.answers.size(), 2u);
}

TEST(DnsMessageTest, HostileMessagesAreRefusedWithTheirReason) {
    struct Case {
        const char* label;
        Bytes bytes;
        const char* reason;
        bool stream = false;
    };
    std::vector<Case> cases;
    cases.push_back({"cut header", Bytes(11, 0), "header"});

    Wire lying;
    lying.Header(kResponse, 1, 200).Name({"a"}).Question(kTypeA);
    cases.push_back({"counts beyond the bytes", lying.Data(), "counts claim"});

    Wire self;
    self.Header(kResponse, 1, 0).Pointer(12).Question(kTypeA);
    cases.push_back({"a pointer to itself", self.Data(), "does not point back"});

    Wire forward = Asked(kTypeA, 1);
    forward.Pointer(static_cast<uint16_t>(forward.Size() + 2)).RecordHead(kTypeA, 4).Raw({1, 2, 3, 4});
    cases.push_back({"a pointer forward", forward.Data(), "does not point back"});

    // Two names pointing at each other: the second hop goes forward again.
    Wire pair;
    pair.Header(kResponse, 2, 0).Pointer(14).Question(kTypeA);
    pair.Pointer(12).Question(kTypeA);
    cases.push_back({"two pointers in a loop", pair.Data(), "does not point back"});

    // A loop reached through a good pointer: the second answer's name points back into the
    // first answer's data (a type whose data is not read), where two pointers point at each
    // other. The rule is that a pointer goes back from where its own run of labels began, not
    // from where the name began: only that tells this loop at its first bad hop. (The pointer
    // limit would end the loop too, with another reason, which is why the rule needs a case
    // of its own.)
    Wire hop = Asked(kTypeA, 2);
    hop.Pointer(12).RecordHead(16, 4);
    const auto loopAt = static_cast<uint8_t>(hop.Size());
    hop.Raw({0xC0, static_cast<uint8_t>(loopAt + 2), 0xC0, loopAt});
    hop.Pointer(loopAt).RecordHead(kTypeA, 4).Raw({1, 2, 3, 4});
    cases.push_back({"a loop behind a good pointer", hop.Data(), "does not point back"});

    // Each name points at the one before: a chain longer than the limit.
    Wire chain;
    chain.Header(kResponse, 40, 0).Name({"a"}).Question(kTypeA);
    uint16_t previous = 12;
    for (int i = 1; i < 40; ++i) {
        const auto here = static_cast<uint16_t>(chain.Size());
        chain.Pointer(previous).Question(kTypeA);
        previous = here;
    }
    cases.push_back({"a chain of pointers too long", chain.Data(), "too many compression pointers"});

    Wire reserved;
    reserved.Header(kResponse, 1, 0).U8(0x41).U8('a').U8(0).Question(kTypeA);
    cases.push_back({"a label of a reserved type", reserved.Data(), "reserved type"});

    Wire pastEnd;
    pastEnd.Header(kResponse, 1, 0).U8(20).U8('a').U8('b').U8(0).U8(0).U8(0);
    cases.push_back({"a label past the end", pastEnd.Data(), "past the end"});

    Wire endless;
    endless.Header(kResponse, 1, 0).U8(3).U8('a').U8('b').U8('c').U8(3).U8('d').U8('e').U8('f');
    cases.push_back({"a name without its root", endless.Data(), "past the end"});

    const std::string long63(63, 'x');
    Wire tooLong;
    tooLong.Header(kResponse, 1, 0).Name({long63, long63, long63, long63, long63}).Question(kTypeA);
    cases.push_back({"a name above 255 bytes", tooLong.Data(), "longer than 255"});

    Wire cutQuestion;
    cutQuestion.Header(kResponse, 1, 0).Name({"a", "b"}).U16(1);
    cases.push_back({"a cut question", cutQuestion.Data(), "question is cut"});

    Wire badA = Asked(kTypeA, 1);
    badA.Pointer(12).RecordHead(kTypeA, 5).Raw({1, 2, 3, 4, 5});
    cases.push_back({"an A record of 5 bytes", badA.Data(), "not 4 bytes"});

    Wire overData = Asked(kTypeA, 1);
    overData.Pointer(12).RecordHead(kTypeA, 400).Raw({1, 2, 3, 4});
    cases.push_back({"record data past the end", overData.Data(), "data runs past"});

    Wire cutRecord = Asked(kTypeA, 1);
    cutRecord.Pointer(12).U16(kTypeA).U16(1).U16(0).U16(0).U8(0);
    cases.push_back({"a cut answer record", cutRecord.Data(), "answer record is cut"});

    // The alias's name runs on past its data (into the next bytes).
    Wire spill = Asked(kTypeA, 1);
    spill.Pointer(12).RecordHead(kTypeCname, 2).Raw({3, 'a', 'b', 'c', 0});
    cases.push_back({"an alias spilling out of its data", spill.Data(), "past the end"});

    Wire shortAlias = Asked(kTypeA, 1);
    shortAlias.Pointer(12).RecordHead(kTypeCname, 4).Raw({1, 'b', 0, 0});
    cases.push_back({"an alias not filling its data", shortAlias.Data(), "does not fill"});

    Wire framed = Asked(kTypeA, 0);
    Bytes cutStream = {0x01, 0x00};
    cutStream.insert(cutStream.end(), framed.Data().begin(), framed.Data().end());
    cases.push_back({"a stream length beyond the segment", cutStream, "stream's message is cut", true});
    cases.push_back({"a stream without its length", Bytes{0x00}, "stream's message is cut", true});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Message message;
        message.questions.push_back({"left over", 1, 1});
        std::string error;
        const bool parsed = c.stream ? ParseStream(c.bytes, &message, &error) : Parse(c.bytes, &message, &error);
        EXPECT_FALSE(parsed);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_TRUE(message.questions.empty());
        EXPECT_TRUE(message.answers.empty());
    }
}

}  // namespace
}  // namespace gardelin::Platform::Dns
