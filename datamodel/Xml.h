// Xml: the reader of security-event XML. The event log renders each record as XML text (one
// `Event` element); Xml::Parse turns such text into a small tree of element nodes with their
// attributes and text, and the security-event source picks values out of it by element name
// and by attribute (the `Data` child whose `Name` is "SubjectUserSid").
//
// The text is read with libxml2's pull reader over an XmlMemoryStream holding the text with an
// XML declaration in front. The text comes from outside, so the reader loads no DTD, expands no
// entity (an entity reference is skipped like a comment), never touches the network, and
// elements nest at most kMaxDepth deep.
//
// The tree:
// - an element's name is "prefix:local" when it has a namespace prefix, else the local name;
//   namespace URIs are not kept (the default namespace of an event changes no name);
// - its value is the text of the last text, CDATA or processing-instruction node met while it
//   was the open element (valueKind says which); whitespace-only text and comments are
//   skipped; a self-closing element is a leaf and text after it belongs to its parent;
// - attributes are named like elements; namespace declarations are kept as attributes
//   ("xmlns", "xmlns:p"), listed before the element's other attributes;
// - index numbers the nodes in document order, the root being 0.
//
// Failures: -2 (InvalidParameter) for a missing output; -5 (ExternalFailure) for text that is
// not one well-formed element (a syntax error, two roots, nesting beyond kMaxDepth, ...),
// logged at error level as "XmlLite Error:
// %08lx for [%s]" with the parser's error code and a short escaped excerpt of the text around
// the error (never the whole event), then the trace failure line. No partial tree is handed
// out.
//
// Ownership: the caller owns the document Xml::Parse hands out; nodes own their children and
// point to their parent. Threads: no shared state; a document is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Status.h"

namespace gardelin {

struct XmlAttribute {
    std::u16string name;
    std::u16string value;
};

enum class XmlValueKind : int32_t {
    None = 0,
    Text = 1,
    CData = 2,
    ProcessingInstruction = 3,
};

class XmlNode {
public:
    XmlNode() = default;
    // Destroys the children, recursively.
    ~XmlNode() = default;
    XmlNode(const XmlNode&) = delete;
    XmlNode& operator=(const XmlNode&) = delete;

    // The first child whose name is exactly this one; null for an empty name or none.
    XmlNode* FindChild(const std::u16string& childName) const;
    // The first child with an attribute of exactly this name and value; null for an empty
    // attribute name or none.
    XmlNode* FindChildByAttribute(const std::u16string& attributeName,
                                  const std::u16string& attributeValue) const;
    // Copies the first attribute of this name into *out; false for a null out or none.
    bool GetAttribute(const std::u16string& attributeName, XmlAttribute* out) const;

    std::u16string name;
    std::u16string value;
    int32_t index = 0;
    XmlNode* parent = nullptr;  // not owned; null for the root
    XmlValueKind valueKind = XmlValueKind::None;
    std::vector<XmlAttribute> attributes;
    std::vector<std::unique_ptr<XmlNode>> children;
};

class XmlDocument {
public:
    XmlDocument() = default;
    ~XmlDocument() { Clear(); }
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    // Destroys the tree and empties the document.
    void Clear() noexcept;

    // A new node numbered with the node count (which then rises), appended to the parent's
    // children, or the root when there is no parent. A second root is refused:
    // -37 (UnexpectedFailure) is logged and the result is -4 (InvalidState, logged), nothing
    // added. *out (optional) receives the node.
    Status NewNode(XmlNode* parentNode, XmlNode** out);

    // Nodes created so far.
    int32_t nodeCount = 0;
    // The element being filled; null when none is open.
    XmlNode* current = nullptr;
    std::unique_ptr<XmlNode> root;
};

namespace Xml {

// Deepest element nesting accepted (the root is at depth 1).
inline constexpr uint32_t kMaxDepth = 128;
// Code units of the text shown around a parse error.
inline constexpr size_t kExcerptUnits = 80;

// Parses the text (an empty text is read as "<Event />") into a new document handed to *out
// on success; *out is left as it was on failure.
Status Parse(const std::u16string& text, std::unique_ptr<XmlDocument>* out);

}  // namespace Xml
}  // namespace gardelin
