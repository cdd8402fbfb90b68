#include "collection/ProcessTree.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include "foundation/Logging.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "ProcessTree";

// Releases a subtree without recursion: a chain of a few thousand nested processes (a shell
// loop that starts itself) must not run the destructors one inside the other on the stack.
void ReleaseIteratively(std::vector<std::shared_ptr<ProcessTreeNode>> pending) {
    std::vector<std::shared_ptr<ProcessTreeNode>> held;
    while (!pending.empty()) {
        std::shared_ptr<ProcessTreeNode> node = std::move(pending.back());
        pending.pop_back();
        if (!node) continue;
        for (auto& child : node->children) pending.push_back(std::move(child));
        node->children.clear();
        held.push_back(std::move(node));
    }
    // Every node now has no children, so each one's destruction is flat.
}

}  // namespace

ProcessTree::ProcessTree() : root_(std::make_shared<ProcessTreeNode>()) {
    root_->root = true;
}

ProcessTree::~ProcessTree() {
    std::vector<std::shared_ptr<ProcessTreeNode>> pending;
    pending.push_back(std::move(root_));
    nodes_.clear();
    try {
        ReleaseIteratively(std::move(pending));
    } catch (const std::bad_alloc&) {
        // Without memory for the work list the nodes go the recursive way.
    }
}

Status ProcessTree::Add(const std::string& uniqueId, const SharedHandle<ProcessCacheEntry>& entry) {
    if (entry.IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);
    if (!entry->HasPid()) return GLOG_FAIL(Status::InvalidState);
    const uint64_t pid = entry->Pid();
    const bool hasParent = entry->HasUniqueParentPid();

    ExclusiveLockGuard guard(lock_);
    if (nodes_.find(std::string_view(uniqueId)) != nodes_.end()) return Status::Success;
    try {
        auto node = std::make_shared<ProcessTreeNode>();
        node->uniqueId = uniqueId;
        node->pid = pid;
        const std::string_view id = node->uniqueId;

        // Only the parent the entry names: an earlier holder of the same pid is never the
        // parent of a new process.
        std::shared_ptr<ProcessTreeNode> parent = root_;
        if (hasParent) {
            auto found = nodes_.find(std::string_view(entry->UniqueParentPid()));
            if (found != nodes_.end()) parent = found->second;
        }

        std::vector<std::string_view>& ids = pids_[pid];
        bool listed = false;
        bool mapped = false;
        try {
            ids.push_back(id);
            listed = true;
            nodes_.emplace(id, node);
            mapped = true;
            parent->children.push_back(node);
        } catch (...) {
            if (mapped) nodes_.erase(id);
            if (listed) ids.pop_back();
            if (ids.empty()) pids_.erase(pid);
            throw;
        }
        node->slot = parent->children.size() - 1;
        node->parent = parent;
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

Status ProcessTree::Remove(const std::string& uniqueId) {
    std::shared_ptr<ProcessTreeNode> node;
    {
        ExclusiveLockGuard guard(lock_);
        auto found = nodes_.find(std::string_view(uniqueId));
        if (found == nodes_.end()) {
            GLOG(Logging::Warning, "Failed to remove unique pid [%s] from ProcessTree (Not Found)", uniqueId.c_str());
            return GLOG_FAIL(Status::NotFound);
        }
        // The views in both maps name the node's own id: they go before the node may.
        node = found->second;
        nodes_.erase(found);
        auto ids = pids_.find(node->pid);
        if (ids != pids_.end()) {
            std::vector<std::string_view>& list = ids->second;
            const auto at = std::find(list.begin(), list.end(), std::string_view(uniqueId));
            if (at != list.end()) {
                *at = list.back();
                list.pop_back();
            }
            if (list.empty()) pids_.erase(ids);
        }
        Prune(node);
    }
    // The last reference may go here, outside the lock.
    return Status::Success;
}

void ProcessTree::Prune(const std::shared_ptr<ProcessTreeNode>& start) {
    std::shared_ptr<ProcessTreeNode> node = start;
    node->present = false;
    while (node && !node->root) {
        // A node with living descendants stays in their chain of parents.
        if (!node->children.empty()) return;
        std::shared_ptr<ProcessTreeNode> parent = node->parent.lock();
        if (!parent) return;
        // By identity, not by unique id: a process re-registered under the same id may sit
        // beside the ended node it replaced. The last sibling takes the node's place.
        auto& siblings = parent->children;
        const size_t slot = node->slot;
        if (slot < siblings.size() && siblings[slot].get() == node.get()) {
            if (slot + 1 != siblings.size()) {
                siblings[slot] = std::move(siblings.back());
                siblings[slot]->slot = slot;
            }
            siblings.pop_back();
        }
        if (parent->root || parent->present || !parent->children.empty()) return;
        node = std::move(parent);
    }
}

Status ProcessTree::Find(uint64_t pid, std::set<std::string>* uniqueIds) const {
    if (uniqueIds == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    SharedLockGuard guard(lock_);
    auto found = pids_.find(pid);
    if (found == pids_.end()) return GLOG_FAIL(Status::NotFound);
    try {
        uniqueIds->clear();
        for (const std::string_view id : found->second) uniqueIds->emplace(id);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

Status ProcessTree::FindNode(const std::string& uniqueId, std::shared_ptr<const ProcessTreeNode>* out) const {
    if (out == nullptr || *out) return GLOG_FAIL(Status::InvalidParameter);
    SharedLockGuard guard(lock_);
    auto found = nodes_.find(std::string_view(uniqueId));
    if (found == nodes_.end()) return GLOG_FAIL(Status::NotFound);
    *out = found->second;
    return Status::Success;
}

void ProcessTree::Clear() {
    std::vector<std::shared_ptr<ProcessTreeNode>> released;
    {
        ExclusiveLockGuard guard(lock_);
        for (auto& item : nodes_) item.second->present = false;
        released.swap(root_->children);
        nodes_.clear();
        pids_.clear();
    }
    try {
        ReleaseIteratively(std::move(released));
    } catch (const std::bad_alloc&) {
        // Without memory for the work list the nodes go the recursive way.
    }
}

std::shared_ptr<const ProcessTreeNode> ProcessTree::Root() const {
    return root_;
}

size_t ProcessTree::NodeCount() const {
    SharedLockGuard guard(lock_);
    return nodes_.size();
}

}  // namespace gardelin
