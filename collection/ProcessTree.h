// ProcessTree: which process started which, keyed by the processes' unique ids (their
// entity ids), so that a process can be found among every process that ever held one pid.
//
// Nodes hold their children strongly and their parent weakly: a node lives while the node
// map or its parent's child list holds it, so there is no reference cycle. A removed node
// that still has children stays in its parent's child list (present flag cleared) until
// its last child goes; then the pruning climbs and drops every ended ancestor without
// children.
//
// A node knows its place in its parent's child list, so that leaving it costs the same
// however many siblings it has (a build's make or shell starts thousands of processes):
// the last child takes the freed place. Children are in no particular order.
//
// Nodes are removed by unique id only: a pid may already belong to another process when an
// old entry leaves the cache. A process is linked only to the parent its entry names
// (UniqueParentPid); without one it hangs under the root, never under an earlier holder of
// its own pid.
//
// Threads: every call takes the tree's own lock (exclusive for changes, shared for finds).
// The process cache calls the tree while holding its cache lock (cache lock first).
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "datamodel/ProcessCacheEntry.h"
#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

struct ProcessTreeNode {
    std::weak_ptr<ProcessTreeNode> parent;  // expired for the root
    bool present = true;                    // cleared when the node's own process is removed
    bool root = false;
    std::string uniqueId;
    uint64_t pid = 0;
    std::vector<std::shared_ptr<ProcessTreeNode>> children;  // in no particular order
    size_t slot = 0;  // the node's index in its parent's children
};

class ProcessTree {
public:
    ProcessTree();
    ~ProcessTree();
    ProcessTree(const ProcessTree&) = delete;
    ProcessTree& operator=(const ProcessTree&) = delete;

    // Adds the entry's node under uniqueId: -2 (InvalidParameter) null entry,
    // -4 (InvalidState) entry without Pid (both logged); 0 and nothing more when the id is
    // already present. The parent is the node of the entry's UniqueParentPid when it is
    // present, else the root.
    Status Add(const std::string& uniqueId, const SharedHandle<ProcessCacheEntry>& entry);
    // Removes the node of one unique id (prunes it and forgets it in both maps): -7 (NotFound,
    // logged) when absent.
    Status Remove(const std::string& uniqueId);
    // Copies the unique ids recorded under the pid: -7 (NotFound, logged) when the pid is
    // absent.
    Status Find(uint64_t pid, std::set<std::string>* uniqueIds) const;
    // -2 (InvalidParameter) when *out already holds a node; -7 (NotFound) when absent (both
    // logged).
    Status FindNode(const std::string& uniqueId, std::shared_ptr<const ProcessTreeNode>* out) const;
    // Prunes every node and empties both maps.
    void Clear();
    // The root (never null) and the number of nodes in the node map, for tests.
    std::shared_ptr<const ProcessTreeNode> Root() const;
    size_t NodeCount() const;

private:
    void Prune(const std::shared_ptr<ProcessTreeNode>& node);

    mutable ReadWriteMutex lock_;
    std::shared_ptr<ProcessTreeNode> root_;
    // Both maps name a node by a view of its own unique id: the node outlives its entries
    // (the node map holds it), so an id is stored once, in its node.
    // A pid has one id, or a few when it was reused: a list, sorted by Find.
    std::unordered_map<std::string_view, std::shared_ptr<ProcessTreeNode>> nodes_;
    std::unordered_map<uint64_t, std::vector<std::string_view>> pids_;
};

}  // namespace gardelin
