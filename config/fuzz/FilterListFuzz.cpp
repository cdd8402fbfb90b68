// Fuzzes filter lists: FilterList::Load and FilterList::Matches.
//
// The input is two JSON texts separated by the first NUL byte: the filter-list document, then
// the document to match (without a NUL byte the one text serves as both). The checks:
// - loading and matching end, whatever the documents hold (no crash, no hang);
// - matching is repeatable: the same document gives the same answer twice;
// - a list that loaded nothing, or a cleared list, matches nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/FilterList.h"
#include "datamodel/Map.h"
#include "foundation/Status.h"

namespace gardelin {
namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void Run(std::string_view input) {
    const size_t split = input.find('\0');
    const std::string_view listText = input.substr(0, split);
    const std::string_view documentText = split == std::string_view::npos ? input : input.substr(split + 1);

    Map listDocument;
    if (listDocument.FromJson(listText) != Status::Success) return;
    Map document;
    if (document.FromJson(documentText) != Status::Success) return;

    FilterList list;
    const Status status = list.Load(listDocument);
    if (status != Status::Success) Check(list.IsEmpty());
    const bool first = list.Matches(document);
    Check(list.Matches(document) == first);
    if (list.IsEmpty()) Check(!first);
    list.Clear();
    Check(list.IsEmpty() && !list.Matches(document));
}

}  // namespace
}  // namespace gardelin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gardelin::Run(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
