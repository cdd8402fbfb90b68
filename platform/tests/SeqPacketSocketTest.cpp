#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/SeqPacketSocket.h"

namespace gardelin::Platform {
namespace {

class SeqPacketSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cg-seqpacket-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/sock/test";
    }
    void TearDown() override {
        ::unlink(path_.c_str());
        ::rmdir((dir_ + "/sock").c_str());
        ::rmdir(dir_.c_str());
    }
    std::string dir_;
    std::string path_;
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
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    ASSERT_EQ(::write(stop[1], "x", 1), 1);
    EXPECT_EQ(accepted.Receive(buffer, sizeof(buffer), got, SeqPacketSocket::kInfinite, stop[0]), ECANCELED);
    ::close(stop[0]);
    ::close(stop[1]);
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
    ASSERT_EQ(::close(::creat(path_.c_str(), 0600)), 0);
    SeqPacketSocket fourth;
    EXPECT_EQ(fourth.Listen(path_), EEXIST);
    ::unlink(path_.c_str());

    // A socket directory open to others is closed again.
    ASSERT_EQ(::chmod((dir_ + "/sock").c_str(), 0777), 0);
    ASSERT_EQ(fourth.Listen(path_), 0);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace gardelin::Platform
