#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testing/DescriptorsExhausted.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/PipeEnds.h"
#include "foundation/testing/TempDir.h"
#include "platform/Descriptor.h"
#include "platform/SeqPacketSocket.h"

namespace gardelin::Platform {
namespace {

class SeqPacketSocketTest : public ::testing::Test {
protected:
    testing::TempDir temp_{"seqpacket"};
    std::string dir_ = temp_.Path();
    std::string path_ = dir_ + "/sock/test";
};

TEST_F(SeqPacketSocketTest, MessagesKeepTheirBoundariesAndPeersAreKnown) {
    SeqPacketSocket server;
    ASSERT_EQ(server.Listen(path_), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir_ + "/sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    SeqPacketSocket client;
    ASSERT_EQ(client.Connect(path_, 1000), 0);
    ASSERT_EQ(server.WaitReadable(1000), 0);
    SeqPacketSocket accepted;
    ASSERT_EQ(server.Accept(accepted), 0);
    uint32_t uid = 12345;
    ASSERT_EQ(accepted.PeerUid(uid), 0);
    EXPECT_EQ(uid, ::geteuid());
    ASSERT_EQ(client.PeerUid(uid), 0);
    EXPECT_EQ(uid, ::geteuid());

    ASSERT_EQ(client.Send("abc", 3, 1000), 0);
    ASSERT_EQ(client.Send("defgh", 5, 1000), 0);
    char buffer[4] = {};
    size_t got = 0;
    EXPECT_EQ(accepted.Receive(buffer, sizeof(buffer), got, 1000), 0);
    EXPECT_EQ(std::string(buffer, got), "abc");
    // A message beyond the capacity is refused whole, with its real length.
    EXPECT_EQ(accepted.Receive(buffer, sizeof(buffer), got, 1000), EMSGSIZE);
    EXPECT_EQ(got, 5u);
    // Nothing more: the wait ends at its deadline, or at once on the stop descriptor.
    EXPECT_EQ(accepted.Receive(buffer, sizeof(buffer), got, 20), ETIMEDOUT);
    gardelin::testing::PipeEnds stop;
    ASSERT_TRUE(stop.Open());
    ASSERT_EQ(::write(stop[1], "x", 1), 1);
    EXPECT_EQ(accepted.Receive(buffer, sizeof(buffer), got, SeqPacketSocket::kInfinite, stop[0]), ECANCELED);
    stop.Reset(0);
    stop.Reset(1);
    client.Close();
    EXPECT_EQ(accepted.Receive(buffer, sizeof(buffer), got, 1000), ENOTCONN);
    EXPECT_EQ(accepted.Send("x", 1, 100), EPIPE);
}

TEST_F(SeqPacketSocketTest, ListenReplacesOnlyStaleSockets) {
    SeqPacketSocket client;
    EXPECT_EQ(client.Connect(path_, 100), ENOENT);
    {
        SeqPacketSocket first;
        ASSERT_EQ(first.Listen(path_), 0);
        SeqPacketSocket second;
        EXPECT_EQ(second.Listen(path_), EADDRINUSE);
    }
    // The first server's file is left behind, with nobody listening.
    EXPECT_EQ(client.Connect(path_, 100), ECONNREFUSED);
    SeqPacketSocket third;
    EXPECT_EQ(third.Listen(path_), 0);
    third.Close();
    ::unlink(path_.c_str());

    // Not a socket: never removed.
    gardelin::testing::WriteFile(path_, "", {.mode = 0600});
    SeqPacketSocket fourth;
    EXPECT_EQ(fourth.Listen(path_), EEXIST);
    ::unlink(path_.c_str());

    // A socket directory open to others may already hold anyone's files: refused, and left
    // as it is for its administrator to look at.
    ASSERT_EQ(::chmod((dir_ + "/sock").c_str(), 0777), 0);
    EXPECT_EQ(fourth.Listen(path_), EACCES);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    // A directory of ours with a narrower but different mode is set to 0700.
    ASSERT_EQ(::chmod((dir_ + "/sock").c_str(), 0500), 0);
    EXPECT_EQ(fourth.Listen(path_), 0);
    ASSERT_EQ(::stat((dir_ + "/sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Fault: stopping a server removed whatever socket file lay at its path, so a second server
// that had bound the path since (a second agent on the same root) lost its socket and no
// client could reach it any more.
TEST_F(SeqPacketSocketTest, RemovePathRemovesOnlyTheServersOwnSocket) {
    SeqPacketSocket first;
    ASSERT_EQ(first.Listen(path_), 0);
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    SeqPacketSocket second;
    ASSERT_EQ(second.Listen(path_), 0);
    first.RemovePath();
    first.Close();
    SeqPacketSocket client;
    EXPECT_EQ(client.Connect(path_, 100), 0);

    // Its own file goes, also after a Close, and only once.
    second.Close();
    second.RemovePath();
    EXPECT_NE(::access(path_.c_str(), F_OK), 0);
    gardelin::testing::WriteFile(path_, "", {.mode = 0600});
    second.RemovePath();
    EXPECT_EQ(::access(path_.c_str(), F_OK), 0);
}

TEST_F(SeqPacketSocketTest, WaitReadableAnyReportsEveryReadySocket) {
    SeqPacketSocket server;
    ASSERT_EQ(server.Listen(path_), 0);
    SeqPacketSocket quiet;
    SeqPacketSocket talker;
    ASSERT_EQ(quiet.Connect(path_, 1000), 0);
    ASSERT_EQ(talker.Connect(path_, 1000), 0);
    SeqPacketSocket quietPeer;
    SeqPacketSocket talkerPeer;
    ASSERT_EQ(server.Accept(quietPeer), 0);
    ASSERT_EQ(server.Accept(talkerPeer), 0);
    SeqPacketSocket closed;

    std::vector<bool> ready;
    const std::vector<const SeqPacketSocket*> sockets = {&server, &quietPeer, &talkerPeer, &closed};
    EXPECT_EQ(SeqPacketSocket::WaitReadableAny(sockets, ready, 20), ETIMEDOUT);
    EXPECT_EQ(ready, std::vector<bool>(4, false));

    ASSERT_EQ(talker.Send("x", 1, 1000), 0);
    ASSERT_EQ(SeqPacketSocket::WaitReadableAny(sockets, ready, 1000), 0);
    EXPECT_EQ(ready, (std::vector<bool>{false, false, true, false}));

    // A hang-up counts, so the next receive reports it; a pending connection makes the
    // listener ready.
    quiet.Close();
    SeqPacketSocket third;
    ASSERT_EQ(third.Connect(path_, 1000), 0);
    ASSERT_EQ(SeqPacketSocket::WaitReadableAny(sockets, ready, 1000), 0);
    EXPECT_EQ(ready, (std::vector<bool>{true, true, true, false}));

    // The stop descriptor wins over ready sockets.
    gardelin::testing::PipeEnds stop;
    ASSERT_TRUE(stop.Open());
    ASSERT_EQ(::write(stop[1], "x", 1), 1);
    EXPECT_EQ(SeqPacketSocket::WaitReadableAny(sockets, ready, SeqPacketSocket::kInfinite, stop[0]), ECANCELED);
    stop.Reset(0);
    stop.Reset(1);
}

size_t OpenDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A message may carry a descriptor (the driver hands the file of a question so). It arrives
// as the same open file, close-on-exec; a receiver that takes no descriptor, and a message
// refused as too long, leave none open behind them; one that has none left is told so.
TEST_F(SeqPacketSocketTest, ADescriptorTravelsWithItsMessageAndNeverLeaks) {
    SeqPacketSocket server;
    ASSERT_EQ(server.Listen(path_), 0);
    SeqPacketSocket client;
    ASSERT_EQ(client.Connect(path_, 1000), 0);
    ASSERT_EQ(server.WaitReadable(1000), 0);
    SeqPacketSocket accepted;
    ASSERT_EQ(server.Accept(accepted), 0);
    const std::string file = dir_ + "/handed";
    testing::WriteFile(file, "content");
    Descriptor handed(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(handed.Valid());
    struct stat sent {};
    ASSERT_EQ(::fstat(handed.Get(), &sent), 0);

    ASSERT_EQ(client.Send("abc", 3, 1000, -1, handed.Get()), 0);
    char buffer[8] = {};
    size_t got = 0;
    Descriptor passed;
    ASSERT_EQ(accepted.Receive(buffer, sizeof(buffer), got, 1000, -1, &passed), 0);
    EXPECT_EQ(std::string(buffer, got), "abc");
    ASSERT_TRUE(passed.Valid());
    EXPECT_NE(passed.Get(), handed.Get());
    struct stat received {};
    ASSERT_EQ(::fstat(passed.Get(), &received), 0);
    EXPECT_EQ(received.st_ino, sent.st_ino);
    EXPECT_EQ(received.st_dev, sent.st_dev);
    EXPECT_NE(::fcntl(passed.Get(), F_GETFD) & FD_CLOEXEC, 0);
    // A message without one empties what the last one left.
    ASSERT_EQ(client.Send("d", 1, 1000), 0);
    ASSERT_EQ(accepted.Receive(buffer, sizeof(buffer), got, 1000, -1, &passed), 0);
    EXPECT_FALSE(passed.Valid());

    const size_t before = OpenDescriptors();
    ASSERT_EQ(client.Send("ignored", 7, 1000, -1, handed.Get()), 0);
    EXPECT_EQ(accepted.Receive(buffer, sizeof(buffer), got, 1000), 0);
    ASSERT_EQ(client.Send("far too long", 12, 1000, -1, handed.Get()), 0);
    EXPECT_EQ(accepted.Receive(buffer, sizeof(buffer), got, 1000, -1, &passed), EMSGSIZE);
    EXPECT_FALSE(passed.Valid());
    EXPECT_EQ(OpenDescriptors(), before);

    // A receiver with no descriptor left got the message alone and could not tell that a
    // descriptor had come with it: a driver question then looked like one without its file,
    // and was judged by its path. The cut is reported.
    ASSERT_EQ(client.Send("cut", 3, 1000, -1, handed.Get()), 0);
    bool cut = false;
    {
        testing::DescriptorsExhausted none;
        ASSERT_TRUE(none.Exhausted());
        ASSERT_EQ(accepted.Receive(buffer, sizeof(buffer), got, 1000, -1, &passed, &cut), 0);
    }
    EXPECT_EQ(std::string(buffer, got), "cut");
    EXPECT_FALSE(passed.Valid());
    EXPECT_TRUE(cut);
    ASSERT_EQ(client.Send("abc", 3, 1000, -1, handed.Get()), 0);
    ASSERT_EQ(accepted.Receive(buffer, sizeof(buffer), got, 1000, -1, &passed, &cut), 0);
    EXPECT_TRUE(passed.Valid());
    EXPECT_FALSE(cut);
}

}  // namespace
}  // namespace gardelin::Platform
