// Fuzzes the read of the connection information: the bytes arrive in pieces (sizes taken
// from the first input byte) and are judged after each piece as the read loop does, then once
// more as if the peer closed. No crash, no read outside the bytes, and a message is only ever
// taken when it holds every field or when the peer has closed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agentcomms/AgentConnectionInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace gardelin;
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t received = 0;
    bool done = false;
    while (!done && received < bytes.size()) {
        received = received + piece < bytes.size() ? received + piece : bytes.size();
        proto::ConnInfo info;
        const Status status =
            AgentConnectionInfo::JudgeReceived(bytes.substr(0, received), false, false, &info, &done);
        if (done && (status != Status::Success || !AgentConnectionInfo::HasAllFields(info))) std::abort();
        if (!done && status == Status::Success) std::abort();
    }
    if (!done) {
        proto::ConnInfo info;
        const Status status =
            AgentConnectionInfo::JudgeReceived(bytes.substr(0, received), true, false, &info, &done);
        if (!done) std::abort();
        if (status == Status::Success && info.ByteSizeLong() > bytes.size()) std::abort();
    }
    // The management agent's other message, parsed by the stream from the same kind of bytes.
    proto::StateExpected expected;
    (void)expected.ParseFromArray(data, static_cast<int>(size));
    return 0;
}
