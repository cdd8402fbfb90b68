// AgentConnectionInfo: the first stage of every connection to the management agent.
//
// Fetch checks that the listener on 127.0.0.1:<port> is root's (the socket belongs to uid 0
// and every process holding it is root by its real, effective and saved uid), connects,
// checks the server end of the connection actually made (SocketPeer.h) the same way, and
// reads one `ConnInfo` message (bare protobuf encoding, no framing) from it. The message is
// read until the peer ends its writing side or every field the link needs is present:
// protobuf parses at any field boundary, so a first successful parse of a message still
// arriving can be a partial one. At most kMaxBytes are read; a message that does not end by
// then is refused.
//
// The management agent keeps its end of the connection open until the agent closes it (it
// may shut down its writing side to mark the end of the message): the end is judged once
// more after the message is read, and an end that has been closed by then can no longer be
// told from one an unprivileged process held, so it is refused.
//
// Secrets: the token and the PEM texts are held in memory only and never logged.
//
// Threads: runs on the connection manager thread; JudgeReceived is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "corvane-agent-client.pb.h"
#include "foundation/ConditionVariable.h"
#include "foundation/Status.h"

namespace gardelin::AgentConnectionInfo {

// Bytes of a ConnInfo at most (1 MiB).
inline constexpr size_t kMaxBytes = 1024u * 1024u;
inline constexpr uint32_t kValidationTries = 5;
inline constexpr uint32_t kReadPasses = 5;
// The program's TCP state number of a listening socket.
inline constexpr uint32_t kTcpStateListen = 11;

// How Fetch waits: each validation try and each read pass lasts one step; waits end early
// when `wake` is set or notified, and `stopping` (besides the process-wide stop) ends the
// stage.
struct FetchOptions {
    uint32_t stepMs = 1000;
    Signal* wake = nullptr;
    std::function<bool()> stopping;
};

// Whether the message holds everything a channel needs: the address, the token and the three
// PEM texts (the server name may be empty: then no name override is set).
bool HasAllFields(const proto::ConnInfo& info);

// Judges the bytes received so far. `peerClosed`: nothing more will come; `final`: the
// reading is over (the last pass ended, or kMaxBytes arrived). *done tells whether reading
// ends now; when it does, the result is 0 with the message in *out, or -36 "Invalid format":
// - bytes that do not parse (cut inside a field, invalid UTF-8 in a string field) never
//   give a message;
// - a message with every field ends the reading at once;
// - a message with fields missing is taken only once the peer has closed;
// - nothing received, or reading over without a message, is -36 (InvalidFormat).
Status JudgeReceived(std::string_view bytes, bool peerClosed, bool final, proto::ConnInfo* out, bool* done);

// The whole first stage. 0 with the message; -235 (NotRoot) when no privileged listener was
// found in kValidationTries tries or the connection's server end is not held by a privileged
// process; the socket's status when connecting fails; -6 (OutOfMemory) without memory;
// -36 (InvalidFormat) when no message arrived; -86 (NetworkConnectionsFailed) when receiving
// fails. A validated owner becomes the agent process id and every agent-process callback is
// told.
Status Fetch(uint16_t port, proto::ConnInfo* out, const FetchOptions& options);
Status Fetch(uint16_t port, proto::ConnInfo* out);

}  // namespace gardelin::AgentConnectionInfo
