#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "datamodel/Xml.h"
#include "datamodel/XmlMemoryStream.h"
#include "foundation/Strings.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using testing::LogCapture;

std::unique_ptr<XmlDocument> ParseOk(const std::u16string& text) {
    std::unique_ptr<XmlDocument> document;
    EXPECT_EQ(Xml::Parse(text, &document), Status::Success);
    EXPECT_NE(document, nullptr);
    if (document != nullptr) {
        EXPECT_NE(document->root, nullptr);
    }
    return document;
}

Status ParseStatus(const std::u16string& text) {
    std::unique_ptr<XmlDocument> document;
    const Status status = Xml::Parse(text, &document);
    EXPECT_EQ(status == Status::Success, document != nullptr);
    return status;
}

// The element names of a tree in document order, each followed by "=value" when it has one.
void Outline(const XmlNode& node, std::u16string* out) {
    out->append(node.name);
    if (!node.value.empty()) out->append(u"=").append(node.value);
    out->append(u"(");
    for (const auto& child : node.children) Outline(*child, out);
    out->append(u")");
}

std::u16string Outline(const XmlDocument& document) {
    std::u16string out;
    Outline(*document.root, &out);
    return out;
}

const char16_t kSecurityEvent[] =
    u"<Event xmlns='urn:events'><System><Provider Name='Security-Auditing' Guid='{54849625}'/>"
    u"<EventID>4624</EventID><TimeCreated SystemTime='2026-12-14T09:58:41.1234567Z'/></System>"
    u"<EventData><Data Name='SubjectUserName'>HOST$</Data><Data Name='SubjectUserSid'>S-1-5-18</Data>"
    u"</EventData></Event>";

TEST(XmlTest, ReadsASecurityEvent) {
    const auto document = ParseOk(kSecurityEvent);
    ASSERT_NE(document, nullptr);
    const XmlNode& root = *document->root;
    // The default namespace changes no name; its declaration is an attribute.
    EXPECT_EQ(root.name, u"Event");
    ASSERT_EQ(root.attributes.size(), 1u);
    EXPECT_EQ(root.attributes[0].name, u"xmlns");
    EXPECT_EQ(root.attributes[0].value, u"urn:events");
    EXPECT_EQ(root.parent, nullptr);
    EXPECT_EQ(root.index, 0);

    const XmlNode* systemNode = root.FindChild(u"System");
    ASSERT_NE(systemNode, nullptr);
    EXPECT_EQ(systemNode->parent, &root);
    EXPECT_EQ(systemNode->index, 1);
    const XmlNode* provider = systemNode->FindChild(u"Provider");
    ASSERT_NE(provider, nullptr);
    XmlAttribute attribute;
    ASSERT_TRUE(provider->GetAttribute(u"Guid", &attribute));
    EXPECT_EQ(attribute.name, u"Guid");
    EXPECT_EQ(attribute.value, u"{54849625}");
    EXPECT_FALSE(provider->GetAttribute(u"guid", &attribute));
    EXPECT_FALSE(provider->GetAttribute(u"Guid", nullptr));
    EXPECT_EQ(systemNode->FindChild(u"EventID")->value, u"4624");
    EXPECT_EQ(systemNode->FindChild(u"EventID")->valueKind, XmlValueKind::Text);
    EXPECT_EQ(systemNode->FindChild(u"EventID")->index, 3);
    EXPECT_EQ(root.FindChild(u""), nullptr);
    EXPECT_EQ(root.FindChild(u"system"), nullptr);

    const XmlNode* data = root.FindChild(u"EventData");
    ASSERT_NE(data, nullptr);
    const XmlNode* sid = data->FindChildByAttribute(u"Name", u"SubjectUserSid");
    ASSERT_NE(sid, nullptr);
    EXPECT_EQ(sid, data->children[1].get());
    EXPECT_EQ(sid->value, u"S-1-5-18");
    EXPECT_EQ(data->FindChildByAttribute(u"Name", u"subjectusersid"), nullptr);
    EXPECT_EQ(data->FindChildByAttribute(u"", u"SubjectUserSid"), nullptr);
    EXPECT_EQ(document->nodeCount, 8);
    EXPECT_EQ(document->current, nullptr);
}

TEST(XmlTest, AnEmptyTextIsAnEmptyEvent) {
    const auto document = ParseOk(u"");
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document->root->name, u"Event");
    EXPECT_TRUE(document->root->attributes.empty());
    EXPECT_TRUE(document->root->children.empty());
    EXPECT_TRUE(document->root->value.empty());
    EXPECT_EQ(document->root->valueKind, XmlValueKind::None);
}

TEST(XmlTest, PrefixesAreKeptInNames) {
    const auto document =
        ParseOk(u"<Event xmlns:p='urn:p' p:Kind='k'><p:Data p:Name='x'>v</p:Data><Data/></Event>");
    ASSERT_NE(document, nullptr);
    const XmlNode& root = *document->root;
    ASSERT_EQ(root.attributes.size(), 2u);
    EXPECT_EQ(root.attributes[0].name, u"xmlns:p");
    EXPECT_EQ(root.attributes[1].name, u"p:Kind");
    ASSERT_EQ(root.children.size(), 2u);
    EXPECT_EQ(root.children[0]->name, u"p:Data");
    EXPECT_EQ(root.children[0]->attributes[0].name, u"p:Name");
    // FindChild compares whole names: Data finds the unprefixed element only.
    EXPECT_EQ(root.FindChild(u"Data"), root.children[1].get());
    EXPECT_EQ(root.FindChild(u"p:Data"), root.children[0].get());
    // An undeclared prefix is not well-formed.
    EXPECT_EQ(ParseStatus(u"<Event><q:Data/></Event>"), Status::ExternalFailure);
}

TEST(XmlTest, TextWhitespaceAndValueKinds) {
    const struct {
        const char16_t* text;
        const char16_t* outline;
    } cases[] = {
        // The last text wins; text after a self-closing child belongs to the parent.
        {u"<a>one<b/>two</a>", u"a=two(b())"},
        {u"<a>one<b>in</b></a>", u"a=one(b=in())"},
        {u"<a>one<b>in</b>three</a>", u"a=three(b=in())"},
        // Whitespace-only text is skipped; other text keeps its blanks.
        {u"<a>\n  <b> x </b>\n</a>", u"a(b= x ())"},
        {u"<a>   </a>", u"a()"},
        {u"<a><!-- note -->x<!-- more --></a>", u"a=x()"},
        // Character and predefined entity references are text.
        {u"<a>&lt;&amp;&#x41;&#66;&quot;</a>", u"a=<&AB\"()"},
        {u"<a>\U0001F600\u00e9</a>", u"a=\U0001F600\u00e9()"},
        {u"<a>x<![CDATA[<raw>&]]></a>", u"a=<raw>&()"},
        {u"<a><?target some data?></a>", u"a=some data()"},
        // Outside the root nothing is current.
        {u"<?target before?><a/><!-- after -->", u"a()"},
    };
    for (const auto& c : cases) {
        const auto document = ParseOk(c.text);
        ASSERT_NE(document, nullptr);
        EXPECT_EQ(Outline(*document), c.outline);
    }
    EXPECT_EQ(ParseOk(u"<a>x<![CDATA[y]]></a>")->root->valueKind, XmlValueKind::CData);
    EXPECT_EQ(ParseOk(u"<a><?t d?></a>")->root->valueKind, XmlValueKind::ProcessingInstruction);
    EXPECT_EQ(ParseOk(u"<a><![CDATA[y]]>z</a>")->root->valueKind, XmlValueKind::Text);
}

TEST(XmlTest, AttributesInOrderWithTheirValues) {
    const auto document = ParseOk(u"<a z='1' y=\"two &amp; &lt;three&gt;\" x='' w='a&#10;b'/>");
    ASSERT_NE(document, nullptr);
    const auto& attributes = document->root->attributes;
    ASSERT_EQ(attributes.size(), 4u);
    EXPECT_EQ(attributes[0].name, u"z");
    EXPECT_EQ(attributes[1].name, u"y");
    EXPECT_EQ(attributes[1].value, u"two & <three>");
    EXPECT_EQ(attributes[2].value, u"");
    EXPECT_EQ(attributes[3].value, u"a\nb");
    // A repeated attribute is not well-formed.
    EXPECT_EQ(ParseStatus(u"<a x='1' x='2'/>"), Status::ExternalFailure);
}

TEST(XmlTest, MalformedTextFailsWithoutADocument) {
    LogCapture capture;
    for (const char16_t* text : {u"<a/><b/>", u"<a>", u"<a></b>", u"text", u"   ", u"<a x=1/>",
                                 u"<a>&bogus;</a>", u"<a>\u0001</a>", u"<?xml version='1.0'?><a/>"}) {
        std::unique_ptr<XmlDocument> document = std::make_unique<XmlDocument>();
        XmlDocument* before = document.get();
        EXPECT_EQ(Xml::Parse(text, &document), Status::ExternalFailure);
        EXPECT_EQ(document.get(), before);
    }
    EXPECT_TRUE(capture.Contains("XmlLite Error: "));
    EXPECT_TRUE(
        capture.Contains("Function returned error status (Failure in an external software component)"));
    std::unique_ptr<XmlDocument>* nowhere = nullptr;
    EXPECT_EQ(Xml::Parse(u"<a/>", nowhere), Status::InvalidParameter);
}

TEST(XmlTest, AParseFailureLogsAShortEscapedExcerpt) {
    std::u16string text = u"<Event><Data Name='password'>hunter2-secret</Data>";
    text.append(5000, u'x');
    text.append(u"<bad\u0007\u00e9 =</Event>");
    LogCapture capture;
    EXPECT_EQ(ParseStatus(text), Status::ExternalFailure);
    bool found = false;
    for (const auto& line : capture.Lines()) {
        EXPECT_EQ(line.text.find("hunter2"), std::string::npos) << line.text;
        EXPECT_LT(line.text.size(), 600u);
        for (const char c : line.text) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << line.text;
        if (line.text.find("XmlLite Error: ") != std::string::npos) {
            found = true;
            EXPECT_NE(line.text.find("<bad\\u0007\\u00e9"), std::string::npos) << line.text;
        }
    }
    EXPECT_TRUE(found);
}

TEST(XmlTest, NoDtdNoEntityExpansionNoNetwork) {
    // Internal entities are not substituted: the reference is skipped.
    auto document = ParseOk(u"<!DOCTYPE a [<!ENTITY e 'boom'>]><a t='1&e;2&amp;'>x&e;</a>");
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document->root->value.find(u"boom"), std::u16string::npos);
    ASSERT_EQ(document->root->attributes.size(), 1u);
    EXPECT_EQ(document->root->attributes[0].value, u"12&");
    // External entities and DTDs are never fetched.
    document = ParseOk(u"<!DOCTYPE a [<!ENTITY e SYSTEM 'file:///etc/passwd'>]><a>&e;</a>");
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document->root->value.find(u"root:"), std::u16string::npos);
    document = ParseOk(u"<!DOCTYPE a SYSTEM 'http://127.0.0.1:1/a.dtd'><a/>");
    ASSERT_NE(document, nullptr);
    // Defaults a DTD would add are not added.
    document = ParseOk(u"<!DOCTYPE a [<!ATTLIST a d CDATA 'dflt'>]><a/>");
    ASSERT_NE(document, nullptr);
    EXPECT_TRUE(document->root->attributes.empty());
    // A billion-laughs document ends quickly without growing.
    std::u16string laughs = u"<!DOCTYPE a [<!ENTITY l0 'lol'>";
    for (int i = 1; i <= 9; ++i) {
        laughs += u"<!ENTITY l" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u" '";
        for (int j = 0; j < 10; ++j)
            laughs += u"&l" + std::u16string(1, static_cast<char16_t>(u'0' + i - 1)) + u";";
        laughs += u"'>";
    }
    laughs += u"]><a b='&l9;'>&l9;</a>";
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<XmlDocument> bomb;
    if (Xml::Parse(laughs, &bomb) == Status::Success) {
        EXPECT_LT(bomb->root->value.size(), 1000u);
        for (const auto& attribute : bomb->root->attributes) EXPECT_LT(attribute.value.size(), 1000u);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

std::u16string Nested(uint32_t depth) {
    std::u16string text;
    for (uint32_t i = 0; i < depth; ++i) text += u"<e>";
    for (uint32_t i = 0; i < depth; ++i) text += u"</e>";
    return text;
}

TEST(XmlTest, NestingIsLimited) {
    EXPECT_EQ(ParseStatus(Nested(Xml::kMaxDepth)), Status::Success);
    LogCapture capture;
    EXPECT_EQ(ParseStatus(Nested(Xml::kMaxDepth + 1)), Status::ExternalFailure);
    EXPECT_TRUE(capture.Contains("Xml elements nested deeper than 128"));
    EXPECT_EQ(ParseStatus(Nested(100000)), Status::ExternalFailure);
    // A self-closing element one level too deep is refused too.
    std::u16string leaf = Nested(Xml::kMaxDepth);
    leaf.insert(Xml::kMaxDepth * 3, u"<leaf/>");
    EXPECT_EQ(ParseStatus(leaf), Status::ExternalFailure);
}

TEST(XmlTest, DocumentNodesAndClear) {
    XmlDocument document;
    XmlNode* root = nullptr;
    ASSERT_EQ(document.NewNode(nullptr, &root), Status::Success);
    XmlNode* child = nullptr;
    ASSERT_EQ(document.NewNode(root, &child), Status::Success);
    EXPECT_EQ(child->index, 1);
    EXPECT_EQ(child->parent, root);
    LogCapture capture;
    EXPECT_EQ(document.NewNode(nullptr, nullptr), Status::InvalidState);
    EXPECT_TRUE(capture.Contains("(Unexpected failure)"));
    EXPECT_EQ(document.nodeCount, 2);
    document.current = child;
    document.Clear();
    EXPECT_EQ(document.root, nullptr);
    EXPECT_EQ(document.current, nullptr);
    EXPECT_EQ(document.nodeCount, 0);
}

TEST(XmlMemoryStreamTest, ReadsSeeksAndAnswersLikeAStream) {
    XmlMemoryStream* stream = nullptr;
    ASSERT_EQ(XmlMemoryStream::Create("abcdef", 6, &stream), Status::Success);
    XmlStreamStat stat;
    EXPECT_EQ(stream->Stat(&stat, 0), XmlStreamResult::Ok);
    EXPECT_EQ(stat.size, 6u);
    EXPECT_EQ(stream->Stat(nullptr, 0), XmlStreamResult::InvalidArgument);

    char buffer[8] = {};
    uint32_t read = 99;
    EXPECT_EQ(stream->Read(buffer, 4, &read), XmlStreamResult::Ok);
    EXPECT_EQ(read, 4u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(stream->Read(buffer, 8, &read), XmlStreamResult::Ok);
    EXPECT_EQ(read, 2u);
    EXPECT_EQ(stream->Read(buffer, 8, &read), XmlStreamResult::Ok);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(stream->Read(nullptr, 1, &read), XmlStreamResult::InvalidArgument);

    uint64_t position = 99;
    const struct {
        int64_t offset;
        uint32_t origin;
        uint64_t position;
    } seeks[] = {
        {2, XmlStreamSeek::Set, 2},      {10, XmlStreamSeek::Set, 6},    {-1, XmlStreamSeek::Set, 6},
        {1, XmlStreamSeek::Set, 1},      {2, XmlStreamSeek::Current, 3}, {-1, XmlStreamSeek::Current, 2},
        {-3, XmlStreamSeek::Current, 6}, {1, XmlStreamSeek::End, 5},     {6, XmlStreamSeek::End, 0},
        {100, XmlStreamSeek::End, 0},    {0, XmlStreamSeek::End, 6},
    };
    for (const auto& seek : seeks) {
        EXPECT_EQ(stream->Seek(seek.offset, seek.origin, &position), XmlStreamResult::Ok);
        EXPECT_EQ(position, seek.position) << seek.offset << " from " << seek.origin;
    }
    EXPECT_EQ(stream->Seek(0, 3, &position), XmlStreamResult::InvalidFunction);
    ASSERT_EQ(stream->Seek(4, XmlStreamSeek::Set, nullptr), XmlStreamResult::Ok);
    EXPECT_EQ(stream->Read(buffer, 8, nullptr), XmlStreamResult::Ok);
    EXPECT_EQ(std::string(buffer, 2), "ef");

    EXPECT_EQ(stream->Write("x", 1, nullptr), XmlStreamResult::NotImplemented);
    EXPECT_EQ(stream->SetSize(1), XmlStreamResult::NotImplemented);
    EXPECT_EQ(stream->CopyTo(nullptr, 1, nullptr, nullptr), XmlStreamResult::NotImplemented);
    EXPECT_EQ(stream->Commit(0), XmlStreamResult::NotImplemented);
    EXPECT_EQ(stream->Revert(), XmlStreamResult::NotImplemented);
    EXPECT_EQ(stream->LockRegion(0, 1, 0), XmlStreamResult::NotImplemented);
    EXPECT_EQ(stream->UnlockRegion(0, 1, 0), XmlStreamResult::NotImplemented);
    EXPECT_EQ(stream->Clone(nullptr), XmlStreamResult::NotImplemented);

    void* same = nullptr;
    EXPECT_EQ(stream->QueryInterface(XmlMemoryStream::kIidStream, &same), XmlStreamResult::Ok);
    EXPECT_EQ(same, stream);
    EXPECT_EQ(stream->QueryInterface(XmlMemoryStream::kIidSequentialStream, &same), XmlStreamResult::Ok);
    EXPECT_EQ(stream->QueryInterface(XmlMemoryStream::kIidUnknown, &same), XmlStreamResult::Ok);
    EXPECT_EQ(stream->QueryInterface(Guid{1, 2, 3, {}}, &same), XmlStreamResult::NoInterface);
    EXPECT_EQ(same, nullptr);
    EXPECT_EQ(stream->QueryInterface(XmlMemoryStream::kIidStream, nullptr), XmlStreamResult::InvalidArgument);
    // Three references from QueryInterface and the creator's.
    EXPECT_EQ(stream->AddRef(), 5);
    for (int expected = 4; expected >= 1; --expected) EXPECT_EQ(stream->Release(), expected);
    EXPECT_EQ(stream->Release(), 0);

    XmlMemoryStream* empty = nullptr;
    ASSERT_EQ(XmlMemoryStream::Create(nullptr, 0, &empty), Status::Success);
    EXPECT_EQ(empty->Read(buffer, 1, &read), XmlStreamResult::Ok);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(empty->Release(), 0);
    EXPECT_EQ(XmlMemoryStream::Create(nullptr, 1, &empty), Status::InvalidParameter);
    EXPECT_EQ(XmlMemoryStream::Create("x", 1, nullptr), Status::InvalidParameter);
}

}  // namespace
}  // namespace gardelin
