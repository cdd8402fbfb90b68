#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "foundation/Buffer.h"
#include "foundation/testing/LogCapture.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                         void (*freeHook)(const volatile void*));
#endif

namespace gardelin {
namespace {

// The content and the eight bytes after it, as stored.
std::string Stored(const Buffer& buffer) {
    return std::string(buffer.CharData(), buffer.Size() + Buffer::kGuardSize);
}

std::string WithGuard(const std::string& content) {
    return content + std::string(Buffer::kGuardSize, '\0');
}

TEST(Buffer, NewBufferIsEmptyAndTerminated) {
    Buffer buffer;
    EXPECT_EQ(buffer.Size(), 0u);
    EXPECT_TRUE(buffer.IsEmpty());
    ASSERT_NE(buffer.Data(), nullptr);
    EXPECT_EQ(Stored(buffer), WithGuard(""));
    EXPECT_FALSE(buffer.IsReadOnly());
    EXPECT_FALSE(buffer.WipeOnDestroy());
    for (uint8_t b : buffer.SideField32()) EXPECT_EQ(b, 0);
    for (uint8_t b : buffer.SideField16()) EXPECT_EQ(b, 0);
}

TEST(Buffer, ConstructorsCopyTheBytesWithoutTerminator) {
    EXPECT_EQ(Stored(Buffer(std::string("abc"))), WithGuard("abc"));
    EXPECT_EQ(Stored(Buffer("a\0b", 3)), WithGuard(std::string("a\0b", 3)));
    Buffer fromNull(nullptr, 0);
    EXPECT_EQ(fromNull.Size(), 0u);
}

TEST(Buffer, AppendKeepsTheGuardBehindTheContent) {
    Buffer buffer;
    ASSERT_EQ(buffer.Append("abc", 3), Status::Success);
    EXPECT_EQ(Stored(buffer), WithGuard("abc"));
    // Many appends force several moves into larger blocks; the content must survive each.
    std::string expected = "abc";
    for (int i = 0; i < 200; ++i) {
        const std::string piece = std::to_string(i);
        ASSERT_EQ(buffer.Append(piece.data(), piece.size()), Status::Success);
        expected += piece;
    }
    EXPECT_EQ(Stored(buffer), WithGuard(expected));
    Buffer other("xyz");
    ASSERT_EQ(buffer.AppendBuffer(other), Status::Success);
    EXPECT_EQ(buffer.View(), expected + "xyz");
    ASSERT_EQ(buffer.Append("q", 0), Status::Success);
    EXPECT_EQ(buffer.View(), expected + "xyz");
}

TEST(Buffer, SourcesInsideTheBufferAreCopiedSafely) {
    // In place (room to spare) and across a move into a larger block: under ASan a source
    // read after its block was freed would fail the test.
    Buffer small("abcd");
    ASSERT_EQ(small.ReserveCapacity(64), Status::Success);
    ASSERT_EQ(small.Append(small.Data(), 2), Status::Success);
    EXPECT_EQ(Stored(small), WithGuard("abcdab"));

    Buffer exact(std::string(32, 'x'));
    const size_t capacity = exact.Capacity();
    ASSERT_EQ(exact.AppendBuffer(exact), Status::Success);
    EXPECT_GT(exact.Capacity(), capacity);
    EXPECT_EQ(Stored(exact), WithGuard(std::string(64, 'x')));

    Buffer shifted("0123456789");
    ASSERT_EQ(shifted.Assign(shifted.Data() + 3, 5), Status::Success);
    EXPECT_EQ(Stored(shifted), WithGuard("34567"));

    Buffer grown("ab");
    const std::string big(100, 'z');
    ASSERT_EQ(grown.Append(big.data(), big.size()), Status::Success);
    ASSERT_EQ(grown.Assign(grown.Data(), grown.Size()), Status::Success);
    EXPECT_EQ(grown.View(), "ab" + big);
}

TEST(Buffer, ResizeZeroesNewBytesAndWhatFollowsTheContent) {
    Buffer buffer("abc");
    ASSERT_EQ(buffer.Resize(2), Status::Success);
    EXPECT_EQ(Stored(buffer), WithGuard("ab"));
    EXPECT_EQ(buffer.Data()[2], 0);  // the dropped 'c'
    ASSERT_EQ(buffer.Resize(5), Status::Success);
    EXPECT_EQ(Stored(buffer), WithGuard(std::string("ab\0\0\0", 5)));

    // A caller that scribbled over the guard gets it back zeroed.
    std::memset(buffer.Data() + buffer.Size(), 'G', Buffer::kGuardSize);
    ASSERT_EQ(buffer.Resize(buffer.Size()), Status::Success);
    EXPECT_EQ(Stored(buffer), WithGuard(std::string("ab\0\0\0", 5)));

    // Shrinking a long text zeroes everything it gives up.
    Buffer text(std::string(100, 'k'));
    ASSERT_EQ(text.Resize(10), Status::Success);
    ASSERT_EQ(text.Resize(100), Status::Success);
    EXPECT_EQ(text.View(), std::string(10, 'k') + std::string(90, '\0'));
}

TEST(Buffer, ResizeForOverwriteKeepsTheContentAndTheGuardOnly) {
    Buffer buffer("abc");
    ASSERT_EQ(buffer.ResizeForOverwrite(64), Status::Success);
    ASSERT_EQ(buffer.Size(), 64u);
    EXPECT_EQ(std::string(buffer.CharData(), 3), "abc");
    EXPECT_EQ(std::string(buffer.CharData() + 64, Buffer::kGuardSize), std::string(Buffer::kGuardSize, '\0'));

    // Shrinking still zeroes what it gives up, as Resize does.
    std::memset(buffer.Data(), 'k', buffer.Size());
    ASSERT_EQ(buffer.ResizeForOverwrite(10), Status::Success);
    EXPECT_EQ(Stored(buffer), WithGuard(std::string(10, 'k')));
    ASSERT_EQ(buffer.Resize(64), Status::Success);
    EXPECT_EQ(buffer.View(), std::string(10, 'k') + std::string(54, '\0'));

    EXPECT_EQ(buffer.ResizeForOverwrite(Buffer::kMaxSize + 1), Status::Overflow);
    EXPECT_EQ(buffer.Size(), 64u);
}

TEST(Buffer, AssignReplacesAndZeroesTheOldTail) {
    Buffer buffer("long old content");
    ASSERT_EQ(buffer.Assign("new", 3), Status::Success);
    EXPECT_EQ(Stored(buffer), WithGuard("new"));
    // The old bytes past the new content are gone from the storage, not just hidden.
    ASSERT_EQ(buffer.Resize(16), Status::Success);
    EXPECT_EQ(buffer.View(), std::string("new") + std::string(13, '\0'));
}

TEST(Buffer, FailuresAreLoggedAndLeaveTheContent) {
    testing::LogCapture capture;
    Buffer buffer("abc");

    EXPECT_EQ(buffer.Append(nullptr, 1), Status::InvalidParameter);
    EXPECT_TRUE(capture.Contains("Buffer:"));
    EXPECT_TRUE(capture.Contains("Function returned error status (Invalid parameter)"));

    buffer.SetReadOnly(true);
    EXPECT_EQ(buffer.Append("d", 1), Status::UnexpectedFailure);
    EXPECT_EQ(capture.Count("Function returned error status (Unexpected failure)"), 1u);
    EXPECT_EQ(Stored(buffer), WithGuard("abc"));
    buffer.SetReadOnly(false);

    // Lengths whose storage could not even be counted are refused, never wrapped.
    EXPECT_EQ(buffer.Resize(SIZE_MAX), Status::Overflow);
    EXPECT_EQ(buffer.Resize(Buffer::kMaxSize + 1), Status::Overflow);
    EXPECT_EQ(buffer.Append("x", SIZE_MAX), Status::Overflow);
    EXPECT_EQ(buffer.Append("x", Buffer::kMaxSize - 2), Status::Overflow);
    EXPECT_EQ(buffer.Assign("x", SIZE_MAX - 3), Status::Overflow);
    EXPECT_EQ(buffer.ReserveCapacity(SIZE_MAX), Status::Overflow);
    EXPECT_EQ(capture.Count("Function returned error status (Overflow detected)"), 6u);
    EXPECT_EQ(Stored(buffer), WithGuard("abc"));

    // A null source empties the buffer.
    EXPECT_EQ(buffer.Assign(nullptr, 3), Status::UnexpectedFailure);
    EXPECT_EQ(Stored(buffer), WithGuard(""));
    EXPECT_EQ(buffer.Data()[0], 0);
    EXPECT_EQ(capture.Count("Function returned error status (Unexpected failure)"), 2u);
}

TEST(Buffer, IsNulTerminated) {
    const struct {
        std::string content;
        bool expected;
    } cases[] = {{"", false}, {"abc", false}, {std::string("abc\0", 4), true}, {std::string(1, '\0'), true}};
    for (const auto& c : cases) {
        Buffer buffer(c.content);
        EXPECT_EQ(buffer.IsNulTerminated(), c.expected) << c.content.size();
    }
}

TEST(Buffer, CopiesCarryContentFlagsAndSideFields) {
    Buffer source("secret");
    source.SetReadOnly(true);
    source.SetWipeOnDestroy(true);
    source.SideField32()[0] = 7;
    source.SideField16()[15] = 9;

    auto same = [&](const Buffer& b) {
        EXPECT_EQ(Stored(b), WithGuard("secret"));
        EXPECT_TRUE(b.IsReadOnly());
        EXPECT_TRUE(b.WipeOnDestroy());
        EXPECT_EQ(b.SideField32()[0], 7);
        EXPECT_EQ(b.SideField16()[15], 9);
    };
    Buffer copy(source);
    same(copy);
    Buffer assigned("previous content that is longer");
    assigned = source;
    same(assigned);
    Buffer set;
    ASSERT_EQ(set.Set(source), Status::Success);
    same(set);
    EXPECT_NE(source.Data(), copy.Data());

    // Assigning a buffer to itself changes nothing.
    Buffer& alias = copy;
    copy = alias;
    ASSERT_EQ(copy.Set(alias), Status::Success);
    same(copy);

    Buffer moved(std::move(copy));
    same(moved);
    EXPECT_EQ(Stored(copy), WithGuard(""));  // NOLINT(bugprone-use-after-move): defined state
    EXPECT_FALSE(copy.IsReadOnly());
    Buffer target("x");
    target = std::move(moved);
    same(target);
    EXPECT_EQ(Stored(moved), WithGuard(""));
}

TEST(Buffer, EqualityComparesLengthAndBytesOnly) {
    Buffer a("abc");
    Buffer b("abc");
    b.SetReadOnly(true);
    b.SideField16()[0] = 1;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_TRUE(a != Buffer("abd"));
    EXPECT_TRUE(a != Buffer(std::string("abc\0", 4)));
    EXPECT_TRUE(Buffer() == Buffer(""));
}

TEST(Buffer, WipeZeroesEveryStoredByte) {
    Buffer buffer(std::string(100, 's'));
    ASSERT_EQ(buffer.Resize(10), Status::Success);
    const uint8_t* storage = buffer.Data();
    const size_t bytes = buffer.Capacity() + Buffer::kGuardSize;
    buffer.Wipe();
    EXPECT_EQ(buffer.Size(), 0u);
    for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(storage[i], 0) << i;
}

#if defined(__SANITIZE_ADDRESS__)
// Watches the blocks the sanitizer's allocator frees, so the test can see what a buffer
// leaves behind in memory it hands back. The hook runs before the block is released.
std::atomic<const volatile void*> gWatched{nullptr};
std::atomic<size_t> gWatchedBytes{0};
std::atomic<bool> gWatchedFreed{false};
std::atomic<bool> gWatchedAllZero{false};

void OnMalloc(const volatile void*, size_t) {}

void OnFree(const volatile void* pointer) {
    if (pointer == nullptr || pointer != gWatched.load()) return;
    const auto* bytes = static_cast<const volatile uint8_t*>(pointer);
    bool zero = true;
    for (size_t i = 0; i < gWatchedBytes.load(); ++i) zero = zero && bytes[i] == 0;
    gWatchedAllZero = zero;
    gWatchedFreed = true;
}

class BufferFreedMemory : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The sanitizer accepts the pair only with both hooks set.
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
        ASSERT_TRUE(installed);
    }
    void Watch(const Buffer& buffer) {
        gWatchedFreed = false;
        gWatchedAllZero = false;
        gWatchedBytes = buffer.Capacity() + Buffer::kGuardSize;
        gWatched = buffer.Data();
    }
    void TearDown() override { gWatched = nullptr; }
};

TEST_F(BufferFreedMemory, WipeFlagZeroesStorageBeforeItIsFreed) {
    {
        Buffer buffer("password and key material");
        buffer.SetWipeOnDestroy(true);
        Watch(buffer);
    }
    EXPECT_TRUE(gWatchedFreed);
    EXPECT_TRUE(gWatchedAllZero);

    // Growth into a new block must not leave the secret behind in the old one.
    Buffer growing("password and key material");
    growing.SetWipeOnDestroy(true);
    Watch(growing);
    const std::string more(200, 'm');
    ASSERT_EQ(growing.Append(more.data(), more.size()), Status::Success);
    EXPECT_TRUE(gWatchedFreed);
    EXPECT_TRUE(gWatchedAllZero);

    // Without the flag the bytes are simply freed.
    {
        Buffer plain("not secret");
        Watch(plain);
    }
    EXPECT_TRUE(gWatchedFreed);
    EXPECT_FALSE(gWatchedAllZero);
}
#endif

}  // namespace
}  // namespace gardelin
