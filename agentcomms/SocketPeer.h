// SocketPeer: who holds the other end of a TCP connection on this machine.
//
// The management agent's listener is checked before the agent connects, but a listener can
// go away and another process can take the port between that check and the connect. So the
// connection actually made is checked too: the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, an exact lookup of the 4-tuple) give the inode of the server's end,
// and the process holding that inode is its owner. An end that no process holds (still in
// the listener's accept queue, or already closed) has no owner.
//
// Threads: no state; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Status.h"

namespace gardelin::SocketPeer {

// The IPv4 TCP socket whose local end is localAddress:localPort and whose remote end is
// remoteAddress:remotePort (addresses as four bytes in network order, ports in host order).
// 0 with its inode (0 when no process holds it) and uid; -7 (NotFound) when the kernel has no
// such socket; -5 (ExternalFailure) when the kernel cannot be asked (logged with the system
// status).
Status FindTcpSocket(const uint8_t localAddress[4], uint16_t localPort, const uint8_t remoteAddress[4],
                     uint16_t remotePort, uint64_t* inode, uint32_t* uid);

// The process holding the server end of a connected IPv4 TCP socket `fd` (the end whose
// local address is the socket's peer address). 0 with the pid; -7 (NotFound) while no process
// holds that end; -5 (ExternalFailure) when the sockets cannot be read.
Status FindServerOwner(int fd, uint32_t* pid);

// Whether a socket may be trusted as root's: the kernel holds it for a file (inode not 0),
// the socket belongs to uid 0, and every process holding it is privileged by all its uids
// (Processes::IsPrivilegedProcess). A socket no file holds (waiting in a listener's queue, or
// closed by its server) cannot be judged and is not trusted: its uid may read 0 whoever made
// it. *lowestHolder is the lowest pid holding it. -7 (NotFound) when the socket is held by no
// process that can be seen; -235 (NotRoot) when it is held or owned by anyone but root.
Status CheckRootSocket(uint64_t inode, uint32_t socketUid, uint32_t* lowestHolder);

// CheckRootSocket on the server end of the connected IPv4 TCP socket `fd`, looked up by the
// kernel's socket diagnostics. -7 (NotFound) also when the kernel no longer has that end.
Status CheckServerEnd(int fd, uint32_t* lowestHolder);

// The same test for every connection of this process to the gRPC target `target`
// ("host:port" with an IPv4 host or "localhost", optionally "ipv4:" or "dns:///" before it):
// each connected IPv4 TCP descriptor of the process whose peer is that address must have a
// root server end, and there must be at least one. -235 (NotRoot) otherwise (a target that
// names no address on this machine, or that cannot be read as one, cannot be checked and is
// refused).
Status CheckChannelServer(const std::string& target);

}  // namespace gardelin::SocketPeer
