// The XML reader over libxml2's pull reader (xmlTextReader).
//
// The reader reads through callbacks from an XmlMemoryStream. Its options: XML_PARSE_NONET
// and nothing that would load a DTD, add defaulted attributes or substitute entities
// (XML_PARSE_DTDLOAD, XML_PARSE_DTDATTR, XML_PARSE_NOENT are left off), so an entity
// reference arrives as a node of its own, which the tree skips. libxml2's error reports are
// caught (never printed) and only their code and position are used, for the excerpt.
#include "datamodel/Xml.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <new>
#include <string_view>

#include "datamodel/XmlMemoryStream.h"
#include "foundation/Logging.h"
#include "foundation/Strings.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "Xml";

constexpr std::u16string_view kDeclaration = u"<?xml version=\"1.0\" encoding=\"utf-16\"?>\n";
constexpr std::u16string_view kEmptyDocument = u"<Event />";

// The first error libxml2 reports for one parse.
struct ParseErrors {
    bool seen = false;
    int code = 0;
    int line = 0;
    int column = 0;
};

void RecordError(void* context, xmlErrorPtr error) {
    auto* errors = static_cast<ParseErrors*>(context);
    if (errors == nullptr || error == nullptr || errors->seen) return;
    if (error->level < XML_ERR_ERROR) return;
    errors->seen = true;
    errors->code = error->code;
    errors->line = error->line;
    errors->column = error->int2;
}

// Routes libxml2's reports raised outside the parser context (input and encoding errors) of
// this thread to the parse's record while the parse runs; libxml2 keeps this handler per
// thread.
class ThreadErrorHandler {
public:
    explicit ThreadErrorHandler(ParseErrors* errors)
        : previous_(xmlStructuredError), previousContext_(xmlStructuredErrorContext) {
        xmlSetStructuredErrorFunc(errors, RecordError);
    }
    ~ThreadErrorHandler() { xmlSetStructuredErrorFunc(previousContext_, previous_); }
    ThreadErrorHandler(const ThreadErrorHandler&) = delete;
    ThreadErrorHandler& operator=(const ThreadErrorHandler&) = delete;

private:
    xmlStructuredErrorFunc previous_;
    void* previousContext_;
};

int ReadFromStream(void* context, char* buffer, int length) {
    if (length <= 0) return 0;
    uint32_t read = 0;
    if (static_cast<XmlMemoryStream*>(context)->Read(buffer, static_cast<uint32_t>(length), &read) !=
        XmlStreamResult::Ok) {
        return -1;
    }
    return static_cast<int>(read);
}

// libxml2 closes its input exactly once, also when creating the reader fails.
int CloseStream(void* context) {
    static_cast<XmlMemoryStream*>(context)->Release();
    return 0;
}

// A short excerpt of the text around (line, column), escaped so that no control character,
// quote or non-ASCII unit of the event reaches the log as it is.
std::string Excerpt(std::u16string_view input, int line, int column) {
    size_t offset = 0;
    for (int current = 1; current < line && offset < input.size(); ++offset) {
        if (input[offset] == u'\n') ++current;
    }
    if (column > 1) offset += static_cast<size_t>(column - 1);
    if (offset > input.size()) offset = input.size();
    const size_t half = Xml::kExcerptUnits / 2;
    const size_t begin = offset > half ? offset - half : 0;
    const size_t end = input.size() - begin > Xml::kExcerptUnits ? begin + Xml::kExcerptUnits : input.size();
    std::string excerpt;
    for (size_t i = begin; i < end; ++i) {
        const char16_t unit = input[i];
        if (unit >= 0x20 && unit < 0x7F && unit != u'\\' && unit != u'[' && unit != u']') {
            excerpt.push_back(static_cast<char>(unit));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(unit));
            excerpt.append(escaped);
        }
    }
    return excerpt;
}

// Names are "prefix:local" with a prefix, else the local name; libxml2 gives UTF-8.
Status NameOf(xmlTextReaderPtr reader, std::u16string* out) {
    const xmlChar* prefix = xmlTextReaderConstPrefix(reader);
    const xmlChar* local = xmlTextReaderConstLocalName(reader);
    if (local == nullptr) {
        GLOG(Logging::Error, "Xml Error, Method: GetLocalName, error is %08lx", 0x80004005UL);
        return Status::ExternalFailure;
    }
    std::string name;
    if (prefix != nullptr && prefix[0] != 0) {
        name.assign(reinterpret_cast<const char*>(prefix));
        name.push_back(':');
    }
    name.append(reinterpret_cast<const char*>(local));
    const Status status = Strings::Utf8ToWide(name, out);
    if (status != Status::Success) return Status::ExternalFailure;
    return Status::Success;
}

Status ValueOf(xmlTextReaderPtr reader, std::u16string* out) {
    const xmlChar* value = xmlTextReaderConstValue(reader);
    if (value == nullptr) {
        GLOG(Logging::Error, "Xml Error, Method: GetValue, error is %08lx", 0x80004005UL);
        return Status::ExternalFailure;
    }
    if (Strings::Utf8ToWide(reinterpret_cast<const char*>(value), out) != Status::Success) {
        return Status::ExternalFailure;
    }
    return Status::Success;
}

// An attribute's value as written, without expanding entities: the tree keeps an attribute's
// entity references as nodes of their own, which are skipped as they are in element text
// (the reader's own value of the attribute would expand them). Namespace declarations have
// no such nodes and take the reader's value.
Status AttributeValueOf(xmlTextReaderPtr reader, std::u16string* out) {
    const xmlNode* attribute = xmlTextReaderCurrentNode(reader);
    if (attribute == nullptr || attribute->type != XML_ATTRIBUTE_NODE) return ValueOf(reader, out);
    std::string value;
    for (const xmlNode* child = attribute->children; child != nullptr; child = child->next) {
        if (child->type == XML_TEXT_NODE && child->content != nullptr) {
            value.append(reinterpret_cast<const char*>(child->content));
        }
    }
    if (Strings::Utf8ToWide(value, out) != Status::Success) return Status::ExternalFailure;
    return Status::Success;
}

Status ReadAttributes(xmlTextReaderPtr reader, XmlNode* node) {
    int moved = xmlTextReaderMoveToFirstAttribute(reader);
    if (moved == 0) return Status::Success;
    if (moved < 0) return GLOG_FAIL(Status::ExternalFailure);
    while (moved == 1) {
        if (xmlTextReaderIsDefault(reader) == 0) {
            XmlAttribute attribute;
            Status status = NameOf(reader, &attribute.name);
            if (status == Status::Success) status = AttributeValueOf(reader, &attribute.value);
            if (status != Status::Success) return GLOG_FAIL(status);
            node->attributes.push_back(std::move(attribute));
        }
        moved = xmlTextReaderMoveToNextAttribute(reader);
    }
    // Back on the element, so that the reader goes on from it.
    xmlTextReaderMoveToElement(reader);
    return Status::Success;
}

// One parse: the document being built and the depth of its open element.
struct ParseState {
    XmlDocument* document = nullptr;
    uint32_t depth = 0;
};

Status HandleElement(xmlTextReaderPtr reader, ParseState& state) {
    XmlDocument* document = state.document;
    if (state.depth + 1 > Xml::kMaxDepth) {
        GLOG(Logging::Error, "Xml elements nested deeper than %u", Xml::kMaxDepth);
        return GLOG_FAIL(Status::InvalidState);
    }
    XmlNode* node = nullptr;
    Status status = document->NewNode(document->current, &node);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (xmlTextReaderIsEmptyElement(reader) == 0) {
        document->current = node;
        ++state.depth;
    }
    status = NameOf(reader, &node->name);
    if (status == Status::Success) status = ReadAttributes(reader, node);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status HandleNode(xmlTextReaderPtr reader, int nodeType, ParseState& state) {
    XmlDocument* document = state.document;
    if (document == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    switch (nodeType) {
        case XML_READER_TYPE_ELEMENT: return HandleElement(reader, state);
        case XML_READER_TYPE_TEXT:
        case XML_READER_TYPE_CDATA:
        case XML_READER_TYPE_PROCESSING_INSTRUCTION: {
            if (document->current == nullptr) return Status::Success;
            std::u16string value;
            const Status status = ValueOf(reader, &value);
            if (status != Status::Success) return GLOG_FAIL(status);
            document->current->value = std::move(value);
            document->current->valueKind = nodeType == XML_READER_TYPE_TEXT ? XmlValueKind::Text
                                           : nodeType == XML_READER_TYPE_CDATA
                                               ? XmlValueKind::CData
                                               : XmlValueKind::ProcessingInstruction;
            return Status::Success;
        }
        case XML_READER_TYPE_END_ELEMENT:
            if (document->current != nullptr) {
                document->current = document->current->parent;
                --state.depth;
            }
            return Status::Success;
        default: return Status::Success;
    }
}

void InitializeLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

}  // namespace

void XmlDocument::Clear() noexcept {
    current = nullptr;
    root.reset();
    nodeCount = 0;
}

Status XmlDocument::NewNode(XmlNode* parentNode, XmlNode** out) {
    if (parentNode == nullptr && root != nullptr) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return GLOG_FAIL(Status::InvalidState);
    }
    std::unique_ptr<XmlNode> node(new (std::nothrow) XmlNode());
    if (node == nullptr) return GLOG_FAIL(Status::OutOfMemory);
    node->index = nodeCount++;
    node->parent = parentNode;
    XmlNode* added = node.get();
    if (parentNode != nullptr) {
        parentNode->children.push_back(std::move(node));
    } else {
        root = std::move(node);
    }
    if (out != nullptr) *out = added;
    return Status::Success;
}

XmlNode* XmlNode::FindChild(const std::u16string& childName) const {
    if (childName.empty()) return nullptr;
    for (const auto& child : children) {
        if (child->name == childName) return child.get();
    }
    return nullptr;
}

XmlNode* XmlNode::FindChildByAttribute(const std::u16string& attributeName,
                                       const std::u16string& attributeValue) const {
    if (attributeName.empty()) return nullptr;
    for (const auto& child : children) {
        for (const XmlAttribute& attribute : child->attributes) {
            if (attribute.name == attributeName && attribute.value == attributeValue) return child.get();
        }
    }
    return nullptr;
}

bool XmlNode::GetAttribute(const std::u16string& attributeName, XmlAttribute* out) const {
    if (out == nullptr) return false;
    for (const XmlAttribute& attribute : attributes) {
        if (attribute.name == attributeName) {
            *out = attribute;
            return true;
        }
    }
    return false;
}

namespace Xml {

Status Parse(const std::u16string& text, std::unique_ptr<XmlDocument>* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    InitializeLibrary();

    std::u16string input;
    input.reserve(kDeclaration.size() + (text.empty() ? kEmptyDocument.size() : text.size()));
    input.append(kDeclaration);
    if (text.empty()) {
        input.append(kEmptyDocument);
    } else {
        input.append(text);
    }

    XmlMemoryStream* stream = nullptr;
    Status status = XmlMemoryStream::Create(input.data(), input.size() * sizeof(char16_t), &stream);
    if (status != Status::Success) return GLOG_FAIL(status);

    ParseErrors errors;
    ThreadErrorHandler threadHandler(&errors);
    // The reader holds its own reference, which its close callback releases. The encoding is
    // found from the first bytes (UTF-16 in host order, as the declaration says).
    stream->AddRef();
    xmlTextReaderPtr reader =
        xmlReaderForIO(ReadFromStream, CloseStream, stream, nullptr, nullptr, XML_PARSE_NONET);
    if (reader == nullptr) {
        stream->Release();
        GLOG(Logging::Error, "Xml Error creating xml reader, error is %08lx", 0x8007000EUL);
        return GLOG_FAIL(Status::ExternalFailure);
    }
    xmlTextReaderSetStructuredErrorHandler(reader, RecordError, &errors);

    auto document = std::unique_ptr<XmlDocument>(new (std::nothrow) XmlDocument());
    if (document == nullptr) status = Status::OutOfMemory;
    ParseState state;
    state.document = document.get();
    while (status == Status::Success) {
        const int read = xmlTextReaderRead(reader);
        if (read == 0) break;
        if (read < 0) {
            GLOG(Logging::Error, "XmlLite Error: %08lx for [%s]", static_cast<unsigned long>(errors.code),
                 Excerpt(input, errors.line, errors.column).c_str());
            status = GLOG_FAIL(Status::ExternalFailure);
            break;
        }
        if (HandleNode(reader, xmlTextReaderNodeType(reader), state) != Status::Success) {
            status = GLOG_FAIL(Status::ExternalFailure);
        }
    }
    // An error that the reader reported without failing a read still fails the parse.
    if (status == Status::Success && (errors.seen || document->root == nullptr)) {
        GLOG(Logging::Error, "XmlLite Error: %08lx for [%s]", static_cast<unsigned long>(errors.code),
             Excerpt(input, errors.line, errors.column).c_str());
        status = GLOG_FAIL(Status::ExternalFailure);
    }
    xmlFreeTextReader(reader);
    stream->Release();
    if (status != Status::Success) return status;
    document->current = nullptr;
    *out = std::move(document);
    return Status::Success;
}

}  // namespace Xml
}  // namespace gardelin
