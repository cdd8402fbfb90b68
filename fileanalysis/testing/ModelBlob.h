// Tree-ensemble model blobs for tests: a small builder of the little-endian layout the
// classifier reads, and the two smallest useful models (one leaf; one split on a feature).
// The builder writes whatever it is told, so tests can also make the blobs a classifier
// must refuse (a child outside its tree, a cycle, a wrong node count).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gardelin::testing {

struct ModelNode {
    int32_t left = -1;   // -1: a leaf
    int32_t right = -1;
    uint32_t feature = 0;  // bit 31: a missing value goes left
    float value = 0.0f;    // the threshold of an inner node, the value of a leaf
};

// An inner node splitting on `feature` at `threshold`.
inline ModelNode Split(uint32_t feature, float threshold, int32_t left, int32_t right, bool missingGoesLeft) {
    return ModelNode{left, right, feature | (missingGoesLeft ? 0x80000000u : 0u), threshold};
}
inline ModelNode Leaf(float value) {
    return ModelNode{-1, -1, 0, value};
}

struct ModelTree {
    std::vector<ModelNode> nodes;
    // When set, `count` is written as the tree's node count instead of the real one.
    bool overrideCount = false;
    int32_t count = 0;
};

class ModelBlob {
public:
    ModelBlob& AddTree(ModelTree tree) {
        trees_.push_back(std::move(tree));
        return *this;
    }
    ModelBlob& Add(std::vector<ModelNode> nodes) { return AddTree(ModelTree{std::move(nodes)}); }
    // The tree count written into the header (default: the number of trees added).
    ModelBlob& TreeCount(int32_t count) {
        treeCount_ = count;
        overrideTreeCount_ = true;
        return *this;
    }
    // The blob's bytes.
    std::string Bytes() const;

private:
    std::vector<ModelTree> trees_;
    bool overrideTreeCount_ = false;
    int32_t treeCount_ = 0;
};

// One tree of one leaf: every vector scores the logistic function of `value`.
std::string OneLeafModel(float value);

// One tree splitting on `feature` at `threshold`: values below go to the leaf `below`, the
// others to `notBelow`; a missing value goes left (to `below`) when `missingGoesLeft`.
std::string OneSplitModel(uint32_t feature, float threshold, float below, float notBelow, bool missingGoesLeft);

}  // namespace gardelin::testing
