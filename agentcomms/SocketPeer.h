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

#include "foundation/Status.h"

namespace gardelin::SocketPeer {

// The IPv4 TCP socket whose local end is localAddress:localPort and whose remote end is
// remoteAddress:remotePort (addresses as four bytes in network order, ports in host order).
// 0 with its inode (0 when no process holds it) and uid; -7 when the kernel has no such
// socket; -5 when the kernel cannot be asked (logged with the system status).
Status FindTcpSocket(const uint8_t localAddress[4], uint16_t localPort, const uint8_t remoteAddress[4],
                     uint16_t remotePort, uint64_t* inode, uint32_t* uid);

// The process holding the server end of a connected IPv4 TCP socket `fd` (the end whose
// local address is the socket's peer address). 0 with the pid; -7 while no process holds
// that end; -5 when the sockets cannot be read.
Status FindServerOwner(int fd, uint32_t* pid);

}  // namespace gardelin::SocketPeer
