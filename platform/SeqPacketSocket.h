// SeqPacketSocket: a local message socket (AF_UNIX, SOCK_SEQPACKET), the Linux form of the
// agent's named pipes.
//
// Every send is one message and every receive takes exactly one message, so the framing
// of a Windows message-mode pipe carries over. The server's socket file lies in a
// directory that only its owner may enter (0700) and is itself 0600; on top of that each
// side asks the kernel who the other end is (SO_PEERCRED) and compares the uid, because
// file modes alone say nothing about who bound or connected a socket.
//
// Errors are errno values (0 on success); nothing is logged here.
//
// Ownership and threads: a SeqPacketSocket owns its descriptor (close-on-exec, closed by
// Close and the destructor) and belongs to one thread at a time. Waits take an optional
// "stop" descriptor (an eventfd or a pipe end): when it becomes readable the wait ends
// with ECANCELED, so a stopping owner never waits for a silent peer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Descriptor.h"
#include "platform/ErrorCode.h"

namespace gardelin::Platform {

// One non-blocking send of a message on a connected socket (flags as for send(2)), with a
// duplicate of `passedFd` beside it when that is not -1: what send(2) returns.
ssize_t SendPacket(int socketFd, const void* data, size_t length, int passedFd, int flags);

class SeqPacketSocket {
public:
    // The longest socket path (sun_path without its terminator).
    static constexpr size_t kMaxPathLength = 107;

    SeqPacketSocket() = default;
    ~SeqPacketSocket();
    SeqPacketSocket(SeqPacketSocket&& other) noexcept;
    SeqPacketSocket& operator=(SeqPacketSocket&& other) noexcept;
    SeqPacketSocket(const SeqPacketSocket&) = delete;
    SeqPacketSocket& operator=(const SeqPacketSocket&) = delete;

    bool IsOpen() const { return fd_.Valid(); }
    int Fd() const { return fd_.Get(); }
    void Close();

    // Makes sure a socket directory exists, is a directory (not a link to one), belongs to
    // this process's user and is 0700, and that every level above it (its parent too) passes
    // platform/DirectoryCheck.h: ELOOP for a link, ENOTDIR for something else at the path,
    // EPERM for a directory owned by anyone else, EACCES for a level others may write to.
    // Whoever may write into it could put their own socket (or lock file) in place of ours.
    // A refusal's text (naming the directory and the reason) goes to `refusal` when given.
    static Errno PrepareDirectory(const std::string& directory, std::string* refusal = nullptr);

    // Server: prepares the socket's directory (PrepareDirectory), removes a stale socket file
    // (a live server at the path gives EADDRINUSE; a path that is not a socket EEXIST),
    // binds, makes the file 0600 and listens. The socket is non-blocking. The file's identity
    // (device and inode) is remembered for RemovePath.
    Errno Listen(const std::string& path, int backlog = 16);

    // Server: removes the socket file this socket bound, but only while the path still names
    // that very file (same device and inode): once another server has bound the path, the
    // file is that server's and removing it would leave it unreachable. Closing the socket
    // never removes the file by itself.
    void RemovePath();

    // Server: takes one pending connection without waiting (EAGAIN when none).
    Errno Accept(SeqPacketSocket& client);

    // Client: connects to the server at the path, giving up after the time-out (ETIMEDOUT).
    // ENOENT or ECONNREFUSED: no server listens there.
    Errno Connect(const std::string& path, uint32_t timeoutMs);

    // The uid of the process at the other end, as the kernel recorded it at connect time.
    Errno PeerUid(uint32_t& uid) const;
    // The process id at the other end, recorded the same way: the process that connected
    // (or, for a client, the one that listens), even if it has exited since.
    Errno PeerPid(uint32_t& pid) const;

    // Sends one message, waiting at most the time-out for room (ETIMEDOUT). Never raises
    // SIGPIPE: a peer that left gives EPIPE. With `passedFd` (not -1) the message carries a
    // duplicate of that descriptor (SCM_RIGHTS); the caller keeps its own.
    Errno Send(const void* data, size_t length, uint32_t timeoutMs, int stopFd = -1, int passedFd = -1);

    // Receives one message into the buffer, waiting at most the time-out (ETIMEDOUT) or until
    // the stop descriptor is readable (ECANCELED). A message longer than the capacity is
    // consumed and refused with EMSGSIZE (its real length still goes to `length`); a peer
    // that closed gives ENOTCONN.
    Errno Receive(void* buffer, size_t capacity, size_t& length, uint32_t timeoutMs, int stopFd = -1);
    // Receive, and the descriptor the message carried (SCM_RIGHTS) into `passed` (left empty
    // when it carried none). Descriptors are received close-on-exec; any beyond the first,
    // and every one a refused (oversized) message carried, are closed here, never leaked.
    // *passedCut (when given) is set when the message carried a descriptor this process
    // could not take (no descriptor left, EMFILE): `passed` is then empty although one was
    // sent.
    Errno Receive(void* buffer, size_t capacity, size_t& length, uint32_t timeoutMs, int stopFd,
                  Descriptor* passed, bool* passedCut = nullptr);

    // Waits until the socket is readable (for a listener: a connection is pending): 0,
    // ETIMEDOUT, or ECANCELED when the stop descriptor became readable first. A time-out of
    // kInfinite waits without limit.
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;
    Errno WaitReadable(uint32_t timeoutMs, int stopFd = -1) const;

    // Waits until at least one of the sockets is readable (errors and hang-ups count, so
    // the following call reports them): 0 with ready[i] set for every readable one,
    // ETIMEDOUT, or ECANCELED when the stop descriptor became readable (it wins over the
    // sockets). Closed sockets in the list are never ready. One wait serves a listener and
    // every connection it took, so no single peer decides how long the others wait.
    static Errno WaitReadableAny(const std::vector<const SeqPacketSocket*>& sockets, std::vector<bool>& ready,
                               uint32_t timeoutMs, int stopFd = -1);

private:
    explicit SeqPacketSocket(int fd) : fd_(fd) {}
    Errno WaitFor(short events, uint32_t timeoutMs, int stopFd) const;

    Descriptor fd_;
    // The socket file Listen bound, and its identity when it was bound.
    std::string boundPath_;
    dev_t boundDevice_ = 0;
    ino_t boundInode_ = 0;
};

}  // namespace gardelin::Platform
