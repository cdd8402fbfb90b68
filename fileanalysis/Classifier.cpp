#include "fileanalysis/Classifier.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/Logging.h"
#include "foundation/Memory.h"
#include "platform/ByteReader.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "Classifier";

static_assert(sizeof(ClassifierObject) == Classifier::kFixedPartSize);

constexpr int32_t kLeaf = -1;
constexpr uint32_t kMissingGoesLeft = 0x80000000u;
constexpr uint32_t kFeatureIndexMask = 0x7FFFFFFFu;

uint8_t* TableOf(const ClassifierObject* object) {
    return reinterpret_cast<uint8_t*>(const_cast<ClassifierObject*>(object)) + Classifier::kFixedPartSize;
}

const ClassifierTreeHeader* TreeAt(const ClassifierObject* object, int32_t index) {
    const uint8_t* table = TableOf(object);
    uint32_t offset;
    std::memcpy(&offset, table + sizeof(uint32_t) * static_cast<size_t>(index), sizeof offset);
    return reinterpret_cast<const ClassifierTreeHeader*>(table + offset);
}

const ClassifierNode* NodesOf(const ClassifierTreeHeader* tree) {
    return reinterpret_cast<const ClassifierNode*>(tree + 1);
}

// The out-of-bounds line names the offset the walk reached and the blob size.
Status OutOfBounds(unsigned line, uint64_t reached, size_t size) {
    Logging::Report(Logging::Error, kLogSource, line, "%s:%u Attempted out-of-bounds model access [%llu > %zu]",
                    kLogSource, line, static_cast<unsigned long long>(reached), size);
    return Logging::Failed(kLogSource, line, Status::InvalidParameter);
}

// A tree is sound when every inner node's children lie inside it, every split feature is
// below the stride (when there is one) and every path from node 0 ends in a leaf without
// meeting a node already on the path. The walk is depth-first with its own stack, so a
// deep tree cannot exhaust the thread's stack; `state` and `stack` hold N entries each.
// A node reached again through another parent (shared, not on the path) is walked once.
bool IsSoundTree(const ClassifierNode* nodes, int32_t count, uint32_t stride, uint8_t* state, int32_t* stack,
                 uint8_t* phase) {
    for (int32_t i = 0; i < count; ++i) {
        const ClassifierNode& node = nodes[i];
        if (node.left == kLeaf) continue;
        if (node.left < 0 || node.left >= count || node.right < 0 || node.right >= count) return false;
        if (stride != 0 && (node.feature & kFeatureIndexMask) >= stride) return false;
    }
    enum : uint8_t { kUnseen = 0, kOnPath = 1, kDone = 2 };
    std::memset(state, kUnseen, static_cast<size_t>(count));
    int32_t depth = 0;
    stack[depth] = 0;
    phase[depth] = 0;
    ++depth;
    state[0] = kOnPath;
    while (depth > 0) {
        const int32_t current = stack[depth - 1];
        const ClassifierNode& node = nodes[current];
        if (node.left == kLeaf || phase[depth - 1] == 2) {
            state[current] = kDone;
            --depth;
            continue;
        }
        const int32_t child = phase[depth - 1] == 0 ? node.left : node.right;
        ++phase[depth - 1];
        if (state[child] == kOnPath) return false;
        if (state[child] == kDone) continue;
        state[child] = kOnPath;
        stack[depth] = child;
        phase[depth] = 0;
        ++depth;
    }
    return true;
}

// Walks one tree for the window's values; a feature past the window's end is missing.
float LeafValue(const ClassifierTreeHeader* tree, const float* window, uint32_t remaining) {
    const ClassifierNode* nodes = NodesOf(tree);
    const ClassifierNode* node = &nodes[0];
    while (node->left != kLeaf) {
        const uint32_t index = node->feature & kFeatureIndexMask;
        const float x = index < remaining ? window[index] : std::numeric_limits<float>::quiet_NaN();
        int32_t next;
        if (std::isnan(x)) {
            next = (node->feature & kMissingGoesLeft) != 0 ? node->left : node->right;
        } else {
            next = x < node->value ? node->left : node->right;
        }
        node = &nodes[next];
    }
    return node->value;
}

Status EvaluateEntry(ClassifierObject* object, const FeatureVectorRecord* record, float* score) {
    if (record == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    return Classifier::Evaluate(object, record->values, record->count, score);
}

}  // namespace

Status Classifier::MeasureModel(const void* blob, size_t size, uint64_t* objectSize, uint64_t* bytesUsed) {
    if (blob == nullptr || objectSize == nullptr || bytesUsed == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (size < kBlobHeaderBytes) return GLOG_FAIL(Status::InvalidParameter);
    const ByteReader reader(blob, size);
    int32_t treeCount = 0;
    (void)reader.PeekAt(0, &treeCount);
    if (treeCount < 0) return GLOG_FAIL(Status::InvalidState);
    // Every tree takes at least its header, so a count the blob cannot hold ends the walk
    // at the first tree past the end; all sums stay far inside 64 bits.
    uint64_t offset = kBlobHeaderBytes;
    uint64_t nodeTotal = 0;
    for (int32_t tree = 0; tree < treeCount; ++tree) {
        if (offset + kTreeHeaderBytes > size) return OutOfBounds(__LINE__, offset + kTreeHeaderBytes, size);
        int32_t nodeCount = 0;
        (void)reader.PeekAt(static_cast<size_t>(offset) + 4, &nodeCount);
        if (nodeCount < 0) return GLOG_FAIL(Status::InvalidState);
        offset += kTreeHeaderBytes + kNodeBytes * static_cast<uint64_t>(nodeCount);
        if (offset > size) return OutOfBounds(__LINE__, offset, size);
        nodeTotal += static_cast<uint64_t>(nodeCount);
    }
    *objectSize = kFixedPartSize + kTreeTableBytes * static_cast<uint64_t>(treeCount) + kNodeBytes * nodeTotal;
    *bytesUsed = offset;
    return Status::Success;
}

Status Classifier::LoadTrees(ClassifierObject* object, const void* blob, size_t size) {
    if (object == nullptr || blob == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    uint64_t objectSize = 0;
    uint64_t bytesUsed = 0;
    Status status = MeasureModel(blob, size, &objectSize, &bytesUsed);
    if (status != Status::Success) return status;
    if (objectSize > Memory::SizeOf(object)) return GLOG_FAIL(Status::InvalidParameter);
    // The tree table's offsets are 32-bit.
    if (objectSize > std::numeric_limits<uint32_t>::max()) return GLOG_FAIL(Status::TooBig);

    ByteReader reader(blob, size);
    int32_t treeCount = 0;
    (void)reader.ReadI32(&treeCount);
    (void)reader.ReadI32(&object->headerWords[0]);
    (void)reader.ReadI32(&object->headerWords[1]);
    object->treeCount = treeCount;

    // Scratch for the soundness walk, sized for the largest tree.
    int32_t largest = 0;
    size_t at = kBlobHeaderBytes;
    for (int32_t tree = 0; tree < treeCount; ++tree) {
        int32_t nodeCount = 0;
        (void)reader.PeekAt(at + 4, &nodeCount);
        if (nodeCount > largest) largest = nodeCount;
        at += kTreeHeaderBytes + kNodeBytes * static_cast<size_t>(nodeCount);
    }
    const size_t scratchEntries = static_cast<size_t>(largest) + 1;
    auto* scratch = static_cast<uint8_t*>(Memory::Alloc(scratchEntries * (sizeof(int32_t) + 2)));
    if (scratch == nullptr) return GLOG_FAIL(Status::OutOfMemory);
    auto* stack = reinterpret_cast<int32_t*>(scratch);
    uint8_t* state = scratch + scratchEntries * sizeof(int32_t);
    uint8_t* phase = state + scratchEntries;

    uint8_t* table = TableOf(object);
    uint64_t place = sizeof(uint32_t) * static_cast<uint64_t>(treeCount);
    status = Status::Success;
    for (int32_t tree = 0; tree < treeCount && status == Status::Success; ++tree) {
        const auto placeOffset = static_cast<uint32_t>(place);
        std::memcpy(table + sizeof(uint32_t) * static_cast<size_t>(tree), &placeOffset, sizeof placeOffset);
        auto* header = reinterpret_cast<ClassifierTreeHeader*>(table + place);
        for (int32_t& word : header->words) (void)reader.ReadI32(&word);
        const int32_t nodeCount = header->words[1];
        auto* nodes = reinterpret_cast<ClassifierNode*>(header + 1);
        for (int32_t i = 0; i < nodeCount; ++i) {
            uint32_t valueBits = 0;
            (void)reader.ReadI32(&nodes[i].word);
            (void)reader.ReadI32(&nodes[i].left);
            (void)reader.ReadI32(&nodes[i].right);
            (void)reader.ReadU32(&nodes[i].feature);
            (void)reader.ReadU32(&valueBits);
            nodes[i].value = std::bit_cast<float>(valueBits);
        }
        // MeasureModel has checked that every tree fits; a reader that failed all the same
        // means the blob changed under us.
        if (!reader.Ok()) {
            status = GLOG_FAIL(Status::InvalidParameter);
        } else if (nodeCount == 0 || !IsSoundTree(nodes, nodeCount, object->stride, state, stack, phase)) {
            // A tree without a root, or one whose walk could leave it or never end.
            status = GLOG_FAIL(Status::InvalidModel);
        }
        place += kTreeHeaderBytes + kNodeBytes * static_cast<uint64_t>(nodeCount);
    }
    Memory::Free(scratch);
    return status;
}

ClassifierObject* Classifier::Create(const void* blob, size_t blobSize, const char* firstText, uint32_t firstLength,
                                     const char* secondText, uint32_t secondLength, uint32_t stride) {
    if (blob == nullptr || firstText == nullptr || secondText == nullptr || blobSize == 0 || firstLength == 0 ||
        secondLength == 0) {
        (void)GLOG_FAIL(Status::InvalidParameter);
        return nullptr;
    }
    uint64_t objectSize = 0;
    uint64_t bytesUsed = 0;
    if (MeasureModel(blob, blobSize, &objectSize, &bytesUsed) != Status::Success) return nullptr;
    // The texts follow the tree table, each with two zero bytes after it.
    const uint64_t total = objectSize + uint64_t{firstLength} + 2 + uint64_t{secondLength} + 2;
    if (total > std::numeric_limits<size_t>::max()) {
        (void)GLOG_FAIL(Status::TooBig);
        return nullptr;
    }
    auto* object = static_cast<ClassifierObject*>(Memory::Alloc(static_cast<size_t>(total)));
    if (object == nullptr) return nullptr;
    auto* texts = reinterpret_cast<char*>(object) + objectSize;
    std::memcpy(texts, firstText, firstLength);
    object->firstText = texts;
    object->firstLength = firstLength;
    texts += firstLength + 2;
    std::memcpy(texts, secondText, secondLength);
    object->secondText = texts;
    object->secondLength = secondLength;
    object->stride = stride;
    object->evaluate = EvaluateEntry;
    if (LoadTrees(object, blob, blobSize) != Status::Success) {
        Memory::Free(object);
        return nullptr;
    }
    return object;
}

void Classifier::Destroy(ClassifierObject* object) {
    if (object == nullptr) {
        (void)GLOG_FAIL(Status::InvalidParameter);
        return;
    }
    Memory::Free(object);
}

Status Classifier::Evaluate(const ClassifierObject* object, const float* values, uint32_t count, float* score) {
    if (object == nullptr || values == nullptr || score == nullptr || count == 0) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    auto* copy = static_cast<float*>(Memory::Alloc(sizeof(float) * static_cast<size_t>(count)));
    if (copy == nullptr) return GLOG_FAIL(Status::OutOfMemory);
    // A value of exactly zero means the feature is absent: it takes the missing direction.
    for (uint32_t i = 0; i < count; ++i) {
        copy[i] = values[i] == 0.0f ? std::numeric_limits<float>::quiet_NaN() : values[i];
    }
    const uint32_t stride = object->stride;
    const float* window = copy;
    uint32_t remaining = count;
    float best = 0.0f;
    for (;;) {
        float margin = 0.0f;
        for (int32_t tree = 0; tree < object->treeCount; ++tree) {
            margin += LeafValue(TreeAt(object, tree), window, remaining);
        }
        const auto e = static_cast<float>(std::exp(-static_cast<double>(margin)));
        const auto windowScore = static_cast<float>(1.0 / (static_cast<double>(e) + 1.0));
        if (windowScore > best) best = windowScore;
        if (stride == 0 || remaining <= stride) break;
        window += stride;
        remaining -= stride;
    }
    Memory::Free(copy);
    *score = best;
    return Status::Success;
}

}  // namespace gardelin
