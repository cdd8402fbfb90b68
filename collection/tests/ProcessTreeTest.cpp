// The process tree: linking to the parent an entry names (never to an earlier holder of its
// pid), one node per unique id, removal by unique id with pruning of ended ancestors, and
// clearing a long chain without deep recursion, and a parent of thousands of children that
// leave in any order.
#include "collection/ProcessTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

SharedHandle<ProcessCacheEntry> Entry(uint32_t pid, const std::string& parentId = "") {
    auto entry = MakeShared<ProcessCacheEntry>();
    entry->SetPid(pid);
    if (!parentId.empty()) entry->SetUniqueParentPid(parentId);
    return entry;
}

std::shared_ptr<const ProcessTreeNode> Node(const ProcessTree& tree, const std::string& id) {
    std::shared_ptr<const ProcessTreeNode> node;
    if (tree.FindNode(id, &node) != Status::Success) return nullptr;
    return node;
}

std::set<std::string> ChildIds(const ProcessTreeNode& node) {
    std::set<std::string> ids;
    for (const auto& child : node.children) ids.insert(child->uniqueId);
    return ids;
}

TEST(ProcessTreeTest, LinksToTheNamedParentOnlyAndKeepsOneNodePerId) {
    ProcessTree tree;
    ASSERT_EQ(tree.Add("A", Entry(10)), Status::Success);
    ASSERT_EQ(tree.Add("B", Entry(11, "A")), Status::Success);
    ASSERT_EQ(tree.Add("C", Entry(12, "gone")), Status::Success);  // unknown parent: the root
    // A later process under A's pid names no parent: it is not A's child.
    ASSERT_EQ(tree.Add("A2", Entry(10)), Status::Success);
    // The same unique id again (even with another parent) leaves the first node alone.
    ASSERT_EQ(tree.Add("B", Entry(11, "C")), Status::Success);

    EXPECT_EQ(tree.NodeCount(), 4u);
    EXPECT_EQ(ChildIds(*tree.Root()), (std::set<std::string>{"A", "C", "A2"}));
    auto a = Node(tree, "A");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ChildIds(*a), std::set<std::string>{"B"});
    EXPECT_EQ(Node(tree, "B")->parent.lock(), a);
    EXPECT_TRUE(Node(tree, "C")->parent.lock()->root);

    std::set<std::string> ids;
    ASSERT_EQ(tree.Find(10, &ids), Status::Success);
    EXPECT_EQ(ids, (std::set<std::string>{"A", "A2"}));
    ASSERT_EQ(tree.Remove("A"), Status::Success);
    ASSERT_EQ(tree.Remove("A2"), Status::Success);
    EXPECT_EQ(tree.Find(10, &ids), Status::NotFound);
}

TEST(ProcessTreeTest, RemovedAncestorsStayWhileADescendantLivesThenArePruned) {
    ProcessTree tree;
    ASSERT_EQ(tree.Add("G", Entry(1)), Status::Success);
    ASSERT_EQ(tree.Add("P", Entry(2, "G")), Status::Success);
    ASSERT_EQ(tree.Add("C", Entry(3, "P")), Status::Success);
    std::weak_ptr<const ProcessTreeNode> g = Node(tree, "G");
    std::weak_ptr<const ProcessTreeNode> p = Node(tree, "P");

    ASSERT_EQ(tree.Remove("G"), Status::Success);
    ASSERT_EQ(tree.Remove("P"), Status::Success);
    EXPECT_EQ(Node(tree, "P"), nullptr);
    EXPECT_EQ(tree.NodeCount(), 1u);
    // The child's chain of parents is intact, its ended members marked.
    auto c = Node(tree, "C");
    auto parent = c->parent.lock();
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->uniqueId, "P");
    EXPECT_FALSE(parent->present);
    EXPECT_EQ(parent->parent.lock()->uniqueId, "G");
    EXPECT_EQ(ChildIds(*tree.Root()), std::set<std::string>{"G"});

    // The last descendant goes: every ended ancestor goes with it.
    c.reset();
    parent.reset();
    ASSERT_EQ(tree.Remove("C"), Status::Success);
    EXPECT_TRUE(tree.Root()->children.empty());
    EXPECT_TRUE(g.expired());
    EXPECT_TRUE(p.expired());
}

TEST(ProcessTreeTest, PruningRemovesTheEndedNodeNotARegisteredNodeOfTheSameId) {
    ProcessTree tree;
    ASSERT_EQ(tree.Add("X", Entry(5)), Status::Success);
    ASSERT_EQ(tree.Add("K", Entry(6, "X")), Status::Success);
    ASSERT_EQ(tree.Remove("X"), Status::Success);  // kept: K lives
    ASSERT_EQ(tree.Add("X", Entry(5)), Status::Success);  // the same id registered again
    ASSERT_EQ(tree.Remove("K"), Status::Success);         // prunes the ended X
    auto x = Node(tree, "X");
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(tree.Root()->children.size(), 1u);
    EXPECT_EQ(tree.Root()->children[0], x);
    EXPECT_TRUE(x->present);
}

TEST(ProcessTreeTest, ChildrenOfABusyParentLeaveInAnyOrder) {
    // A shell loop's parent: thousands of children, pids reused, one child with a child of
    // its own. The children leave in a shuffled order; the parent ended first.
    ProcessTree tree;
    constexpr uint32_t kChildren = 3000;
    constexpr uint32_t kPids = 1000;  // each pid is held by three children in turn
    ASSERT_EQ(tree.Add("P", Entry(1)), Status::Success);
    std::vector<std::string> children;
    for (uint32_t i = 0; i < kChildren; ++i) {
        children.push_back("c" + std::to_string(i));
        ASSERT_EQ(tree.Add(children.back(), Entry(100 + i % kPids, "P")), Status::Success);
    }
    ASSERT_EQ(tree.Add("g", Entry(9, "c7")), Status::Success);
    std::weak_ptr<const ProcessTreeNode> p = Node(tree, "P");
    std::weak_ptr<const ProcessTreeNode> c7 = Node(tree, "c7");
    ASSERT_EQ(tree.Remove("P"), Status::Success);
    ASSERT_FALSE(p.expired());

    std::vector<std::string> order = children;
    std::shuffle(order.begin(), order.end(), std::mt19937(65));
    std::set<std::string> left(children.begin(), children.end());
    for (size_t n = 0; n < order.size(); ++n) {
        ASSERT_EQ(tree.Remove(order[n]), Status::Success) << order[n];
        left.erase(order[n]);
        EXPECT_EQ(Node(tree, order[n]), nullptr);
        if (n % 500 != 0 && n + 1 != order.size()) continue;
        // c7 stays in the list while its child lives, ended or not.
        std::set<std::string> listed = left;
        listed.insert("c7");
        EXPECT_EQ(ChildIds(*p.lock()), listed) << "after " << n + 1;
        EXPECT_EQ(tree.NodeCount(), left.size() + 1) << "after " << n + 1;  // and g
        for (uint32_t pid : {100u, 107u, 100u + kPids - 1}) {
            std::set<std::string> expected;
            for (uint32_t i = pid - 100; i < kChildren; i += kPids) {
                if (left.count(children[i]) != 0) expected.insert(children[i]);
            }
            std::set<std::string> ids;
            ASSERT_EQ(tree.Find(pid, &ids), expected.empty() ? Status::NotFound : Status::Success);
            if (!expected.empty()) {
                EXPECT_EQ(ids, expected) << "pid " << pid << " after " << n + 1;
            }
        }
    }
    {
        auto parent = p.lock();
        ASSERT_EQ(parent->children.size(), 1u);
        EXPECT_EQ(parent->children[0], c7.lock());
        EXPECT_FALSE(parent->children[0]->present);
    }

    // The last descendant goes: the ended c7 and P go with it.
    ASSERT_EQ(tree.Remove("g"), Status::Success);
    EXPECT_EQ(tree.NodeCount(), 0u);
    EXPECT_TRUE(tree.Root()->children.empty());
    EXPECT_TRUE(c7.expired());
    EXPECT_TRUE(p.expired());
}

TEST(ProcessTreeTest, RefusesBadArgumentsAndUnknownIds) {
    ProcessTree tree;
    testing::LogCapture log;
    EXPECT_EQ(tree.Add("A", SharedHandle<ProcessCacheEntry>()), Status::InvalidParameter);
    EXPECT_EQ(tree.Add("A", MakeShared<ProcessCacheEntry>()), Status::InvalidState);  // no pid
    EXPECT_EQ(tree.NodeCount(), 0u);
    EXPECT_EQ(tree.Remove("nobody"), Status::NotFound);
    EXPECT_TRUE(log.Contains("Failed to remove unique pid [nobody] from ProcessTree (Not Found)"));

    ASSERT_EQ(tree.Add("A", Entry(1)), Status::Success);
    std::shared_ptr<const ProcessTreeNode> held = Node(tree, "A");
    EXPECT_EQ(tree.FindNode("A", &held), Status::InvalidParameter);  // out already holds a node
    std::set<std::string> ids;
    EXPECT_EQ(tree.Find(99, &ids), Status::NotFound);
}

TEST(ProcessTreeTest, ClearEndsEveryNodeAndReleasesALongChain) {
    ProcessTree tree;
    // A chain far deeper than the stack would allow for nested destructors.
    constexpr uint32_t kDepth = 60000;
    auto entry = MakeShared<ProcessCacheEntry>();  // the tree reads pid and parent when adding
    auto chain = [&](ProcessTree& target, const std::string& prefix) {
        for (uint32_t i = 0; i < kDepth; ++i) {
            entry->SetPid(i + 1);
            if (i > 0) entry->SetUniqueParentPid(prefix + std::to_string(i - 1));
            ASSERT_EQ(target.Add(prefix + std::to_string(i), entry), Status::Success);
        }
    };
    chain(tree, "n");
    auto held = Node(tree, "n5");
    tree.Clear();
    EXPECT_EQ(tree.NodeCount(), 0u);
    EXPECT_TRUE(tree.Root()->children.empty());
    EXPECT_FALSE(held->present);
    std::set<std::string> ids;
    EXPECT_EQ(tree.Find(1, &ids), Status::NotFound);

    // The destructor goes the same way.
    auto other = std::make_unique<ProcessTree>();
    entry = MakeShared<ProcessCacheEntry>();
    chain(*other, "m");
    EXPECT_EQ(other->NodeCount(), kDepth);
    other.reset();
}

}  // namespace
}  // namespace gardelin
