#include "collection/ProcessTree.h"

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
    // Where the id is, or would go: the node is placed there without a second search.
    const auto place = nodes_.lower_bound(std::string_view(uniqueId));
    if (place != nodes_.end() && place->first == uniqueId) return Status::Success;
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

        auto& ids = pids_[pid];
        ids.insert(id);
        try {
            const auto placed = nodes_.emplace_hint(place, id, node);
            try {
                parent->children.push_back(node);
            } catch (...) {
                nodes_.erase(placed);
                throw;
            }
        } catch (...) {
            ids.erase(id);
            if (ids.empty()) pids_.erase(pid);
            throw;
        }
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
            ids->second.erase(std::string_view(uniqueId));
            if (ids->second.empty()) pids_.erase(ids);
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
        // beside the ended node it replaced.
        auto& siblings = parent->children;
        for (auto it = siblings.begin(); it != siblings.end(); ++it) {
            if (it->get() == node.get()) {
                siblings.erase(it);
                break;
            }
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
        for (const std::string_view id : found->second) uniqueIds->emplace_hint(uniqueIds->end(), id);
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
