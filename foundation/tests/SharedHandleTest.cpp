#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/Buffer.h"
#include "foundation/SharedHandle.h"

namespace gardelin {
namespace {

std::atomic<int> gDestroyed{0};

struct Shape {
    virtual ~Shape() { ++gDestroyed; }
    virtual int Sides() const = 0;
};

struct Square : Shape {
    explicit Square(int* derivedDestroyed = nullptr) : derivedDestroyed(derivedDestroyed) {}
    ~Square() override {
        if (derivedDestroyed != nullptr) ++*derivedDestroyed;
    }
    int Sides() const override { return 4; }
    int* derivedDestroyed;
};

struct Triangle : Shape {
    int Sides() const override { return 3; }
};

class SharedHandleTest : public ::testing::Test {
protected:
    void SetUp() override { gDestroyed = 0; }
};

TEST_F(SharedHandleTest, LastReleaseDestroysThroughTheVirtualDestructor) {
    int squareDestroyed = 0;
    SharedHandle<Shape> first = MakeShared<Square>(&squareDestroyed);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.UseCount(), 1);
    {
        SharedHandle<Shape> second = first;
        EXPECT_EQ(first.UseCount(), 2);
        EXPECT_EQ(second.Get(), first.Get());
        EXPECT_EQ(second->Sides(), 4);
    }
    EXPECT_EQ(first.UseCount(), 1);
    EXPECT_EQ(gDestroyed, 0);
    first.Reset();
    EXPECT_TRUE(first.IsEmpty());
    EXPECT_EQ(first.Get(), nullptr);
    EXPECT_EQ(squareDestroyed, 1);
    EXPECT_EQ(gDestroyed, 1);
    first.Reset();  // releasing an empty handle does nothing
    EXPECT_EQ(gDestroyed, 1);

    // An object made with new and adopted is destroyed the same way.
    SharedHandle<Shape> adopted(new Square(&squareDestroyed));
    adopted = nullptr;
    EXPECT_EQ(squareDestroyed, 2);
    EXPECT_TRUE(SharedHandle<Shape>(static_cast<Shape*>(nullptr)).IsEmpty());
}

TEST_F(SharedHandleTest, MoveAndSwapTransferTheReference) {
    SharedHandle<Shape> a = MakeShared<Square>();
    Shape* object = a.Get();
    SharedHandle<Shape> b = std::move(a);
    EXPECT_TRUE(a.IsEmpty());  // NOLINT(bugprone-use-after-move): a moved handle is empty
    EXPECT_EQ(a.UseCount(), 0);
    EXPECT_EQ(b.Get(), object);
    EXPECT_EQ(b.UseCount(), 1);

    SharedHandle<Shape> c = MakeShared<Triangle>();
    Shape* other = c.Get();
    swap(b, c);
    EXPECT_EQ(b.Get(), other);
    EXPECT_EQ(c.Get(), object);
    b.Swap(c);
    EXPECT_EQ(b.Get(), object);

    // Move-assigning releases what the target held.
    b = std::move(c);
    EXPECT_EQ(gDestroyed, 1);
    EXPECT_EQ(b.Get(), other);
}

TEST_F(SharedHandleTest, CastsShareTheCounter) {
    SharedHandle<Shape> shape = MakeShared<Square>();
    SharedHandle<Square> square = shape.As<Square>();
    ASSERT_TRUE(square);
    EXPECT_EQ(shape.UseCount(), 2);
    EXPECT_TRUE(shape.As<Triangle>().IsEmpty());
    SharedHandle<Square> unchecked = shape.Cast<Square>();
    EXPECT_EQ(unchecked.Get(), square.Get());
    EXPECT_EQ(shape.UseCount(), 3);
    shape.Reset();
    square.Reset();
    EXPECT_EQ(gDestroyed, 0);
    unchecked.Reset();
    EXPECT_EQ(gDestroyed, 1);
}

TEST_F(SharedHandleTest, ComparisonAndHashFollowTheObject) {
    SharedHandle<Shape> a = MakeShared<Square>();
    SharedHandle<Shape> b = a;
    SharedHandle<Square> c = a.As<Square>();
    SharedHandle<Shape> empty;
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a == c);
    EXPECT_TRUE(a != empty);
    EXPECT_TRUE(empty == nullptr);
    EXPECT_TRUE(nullptr == empty);
    EXPECT_FALSE(a == nullptr);
    EXPECT_TRUE(empty == SharedHandle<Shape>());
    std::unordered_set<SharedHandle<Shape>> set{a, b, MakeShared<Triangle>()};
    EXPECT_EQ(set.size(), 2u);
}

TEST_F(SharedHandleTest, HoldsValueTypesWithoutVirtualDestructors) {
    SharedHandle<Buffer> buffer = MakeShared<Buffer>("abc");
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->View(), "abc");
    EXPECT_EQ((*buffer).Size(), 3u);
}

TEST_F(SharedHandleTest, ConcurrentCopiesAndReleasesDestroyOnce) {
    SharedHandle<Shape> shared = MakeShared<Square>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Each thread gets its own handle: handles, not one handle object, are shared.
        threads.emplace_back([copy = shared]() mutable {
            for (int i = 0; i < 20000; ++i) {
                SharedHandle<Shape> local = copy;
                SharedHandle<Shape> moved = std::move(local);
                if (moved->Sides() != 4) std::abort();
            }
            copy.Reset();
        });
    }
    shared.Reset();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(gDestroyed, 1);
}

}  // namespace
}  // namespace gardelin
