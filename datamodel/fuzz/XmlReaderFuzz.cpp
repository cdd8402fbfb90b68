// Fuzzes the XML reader: Xml::Parse and the tree it hands out.
//
// The input is read twice: as UTF-8 text (converted to UTF-16 when it is valid, so that the
// seeds are plain XML files) and as raw UTF-16 code units. The checks on every tree:
// - nodes are numbered in document order from 0 and the count matches;
// - every child points back to its parent, nothing nests beyond Xml::kMaxDepth;
// - the lookups find what the tree holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "datamodel/Xml.h"
#include "foundation/Status.h"
#include "foundation/Strings.h"

namespace gardelin {
namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void Walk(const XmlNode& node, uint32_t depth, int32_t* next) {
    Check(depth <= Xml::kMaxDepth);
    Check(node.index == (*next)++);
    Check(node.valueKind >= XmlValueKind::None && node.valueKind <= XmlValueKind::ProcessingInstruction);
    Check(node.value.empty() || node.valueKind != XmlValueKind::None);
    for (const XmlAttribute& attribute : node.attributes) {
        XmlAttribute found;
        Check(!attribute.name.empty());
        Check(node.GetAttribute(attribute.name, &found) && found.name == attribute.name);
    }
    for (const auto& child : node.children) {
        Check(child != nullptr && child->parent == &node);
        const XmlNode* first = node.FindChild(child->name);
        Check(first != nullptr && first->name == child->name);
        if (!child->attributes.empty()) {
            const XmlAttribute& attribute = child->attributes.front();
            Check(node.FindChildByAttribute(attribute.name, attribute.value) != nullptr);
        }
        Walk(*child, depth + 1, next);
    }
}

void ParseAndCheck(const std::u16string& text) {
    std::unique_ptr<XmlDocument> document;
    if (Xml::Parse(text, &document) != Status::Success) {
        Check(document == nullptr);
        return;
    }
    Check(document != nullptr && document->root != nullptr && document->root->parent == nullptr);
    int32_t next = 0;
    Walk(*document->root, 1, &next);
    Check(next == document->nodeCount);
    document->Clear();
    Check(document->root == nullptr);
}

}  // namespace
}  // namespace gardelin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string text;
    if (gardelin::Strings::Utf8ToWideRaw(reinterpret_cast<const char*>(data), size, &text) ==
        gardelin::Status::Success) {
        gardelin::ParseAndCheck(text);
    }
    std::u16string units(size / 2, u'\0');
    if (!units.empty()) std::memcpy(units.data(), data, units.size() * sizeof(char16_t));
    gardelin::ParseAndCheck(units);
    return 0;
}
