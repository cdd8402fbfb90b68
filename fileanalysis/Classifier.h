// Classifier: the decision-tree ensemble that turns a feature vector into a malware
// probability.
//
// A model arrives as a blob (little-endian): the tree count (i32) and two header words,
// then the trees one after the other, each six words (the second is its node count N)
// followed by N nodes of 20 bytes {word, left child, right child, split feature, threshold
// or leaf value}. A left child of -1 marks a leaf. Bit 31 of the split feature says where a
// missing value goes (set: left); bits 0-30 are the index into the feature vector. Bytes
// after the last tree are ignored.
//
// Create measures the blob in 64 bits and refuses it (null, logged) unless every tree lies
// inside the blob and is a sound tree: every child index inside its tree, every path from
// the root ending in a leaf without revisiting a node, and every split feature below the
// stride (when there is one). A model that passes can then be evaluated over any vector:
// Evaluate reads a feature past the values left in the current window as missing, so a
// vector that is not a whole number of strides never reads past its end.
//
// Evaluation: zero values (either sign) and NaN are missing. The vector is scored in
// windows of `stride` values (the whole vector when the stride is 0 or the vector is not
// longer than one stride); each window's score is the logistic function of the sum of its
// leaves, and the highest window score is the result.
//
// The object is one block from Memory::Alloc owned by the caller and released with
// Destroy. It is read-only after Create (the file classifier fills the threshold slots
// once, before sharing it), so any number of threads may evaluate it at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/Status.h"

namespace gardelin {

// One node, as the blob and the object hold it.
struct ClassifierNode {
    int32_t word;
    int32_t left;
    int32_t right;
    uint32_t feature;
    float value;
};
static_assert(sizeof(ClassifierNode) == 20);

// A tree's six header words; word 1 is the node count. Its nodes follow it in the object.
struct ClassifierTreeHeader {
    int32_t words[6];
};
static_assert(sizeof(ClassifierTreeHeader) == 24);

// The record the object's evaluation entry reads: the value pointer and count after two
// words it does not use.
struct FeatureVectorRecord {
    uint32_t reserved[2];
    const float* values;
    uint32_t count;
};

struct ClassifierObject;
using ClassifierEvaluateEntry = Status (*)(ClassifierObject* object, const FeatureVectorRecord* record,
                                           float* score);

// The fixed part of the object; the tree table follows it in the same block: one u32
// offset per tree (from the table's start), then each tree's header and node array, then
// copies of the two texts, each followed by two zero bytes.
struct ClassifierObject {
    int32_t treeCount;
    int32_t headerWords[2];
    // Decision thresholds, filled by the file classifier after creation.
    double thresholds[6];
    const char* firstText;
    uint32_t firstLength;
    const char* secondText;
    uint32_t secondLength;
    uint32_t stride;
    // Runs Classifier::Evaluate over the record's values.
    ClassifierEvaluateEntry evaluate;
};

namespace Classifier {

// The size of the object's fixed part, and what each tree and node adds to the table.
inline constexpr uint64_t kFixedPartSize = 104;
inline constexpr uint64_t kTreeTableBytes = 28;
inline constexpr uint64_t kNodeBytes = 20;
// The blob's own header and a tree's header.
inline constexpr uint64_t kBlobHeaderBytes = 12;
inline constexpr uint64_t kTreeHeaderBytes = 24;

// A new classifier over the model blob, or null (logged): -2 (InvalidParameter) for a null
// pointer or a zero blob size or text length; the blob's failures of MeasureModel and
// LoadTrees; -6 (OutOfMemory) when memory runs out. The two texts (the model's identifier and
// version, say) are copied.
ClassifierObject* Create(const void* blob, size_t blobSize, const char* firstText, uint32_t firstLength,
                         const char* secondText, uint32_t secondLength, uint32_t stride);

// Releases an object of Create; a null object logs -2 (InvalidParameter).
void Destroy(ClassifierObject* object);

// The ensemble's probability for the values, the highest of its windows' scores.
// -2 (InvalidParameter) for a null object, values or output or a zero count; -6 (OutOfMemory)
// when the working copy cannot be made. *score is untouched on failure.
Status Evaluate(const ClassifierObject* object, const float* values, uint32_t count, float* score);

// Checks the blob's layout and computes, in 64 bits, the size of the object's fixed part
// and tree table (104 + 28 per tree + 20 per node) and the number of blob bytes the trees
// use. -2 (InvalidParameter) for a blob under 12 bytes or a tree that runs past the blob's end
// (the latter logged "Attempted out-of-bounds model access" at error level); -4 (InvalidState)
// for a negative tree or node count. The outputs are untouched on failure.
Status MeasureModel(const void* blob, size_t size, uint64_t* objectSize, uint64_t* bytesUsed);

// Copies the blob's header words and every tree into an object that MeasureModel sized,
// and checks each tree (children inside the tree, every path ending in a leaf, split
// features below the object's stride): -122 (InvalidModel) for a tree that breaks these,
// -2 (InvalidParameter) for a blob or object too small for the trees.
Status LoadTrees(ClassifierObject* object, const void* blob, size_t size);

}  // namespace Classifier

}  // namespace gardelin
