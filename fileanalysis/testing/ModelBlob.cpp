#include "fileanalysis/testing/ModelBlob.h"

#include <bit>

#include "platform/ByteReader.h"

namespace gardelin::testing {

std::string ModelBlob::Bytes() const {
    std::vector<uint8_t> bytes;
    ByteWriter writer(&bytes);
    writer.WriteI32(overrideTreeCount_ ? treeCount_ : static_cast<int32_t>(trees_.size()));
    writer.WriteU32(0x11111111);  // the two header words, kept and not used
    writer.WriteU32(0x22222222);
    for (const ModelTree& tree : trees_) {
        writer.WriteI32(0x33);
        writer.WriteI32(tree.overrideCount ? tree.count : static_cast<int32_t>(tree.nodes.size()));
        for (int word = 0; word < 4; ++word) writer.WriteI32(0x40 + word);
        for (const ModelNode& node : tree.nodes) {
            writer.WriteI32(0x55);
            writer.WriteI32(node.left);
            writer.WriteI32(node.right);
            writer.WriteU32(node.feature);
            writer.WriteU32(std::bit_cast<uint32_t>(node.value));
        }
    }
    return std::string(bytes.begin(), bytes.end());
}

std::string OneLeafModel(float value) {
    return ModelBlob().Add({Leaf(value)}).Bytes();
}

std::string OneSplitModel(uint32_t feature, float threshold, float below, float notBelow, bool missingGoesLeft) {
    return ModelBlob().Add({Split(feature, threshold, 1, 2, missingGoesLeft), Leaf(below), Leaf(notBelow)}).Bytes();
}

}  // namespace gardelin::testing
