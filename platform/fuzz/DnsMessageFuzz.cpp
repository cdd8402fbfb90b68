// Fuzzes the DNS message reader over hostile bytes, as a datagram and as a TCP segment: no
// crash, no read outside the bytes, and whatever it accepts holds only what fits in them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/DnsMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace gardelin::Platform;
    const std::span<const uint8_t> bytes(data, size);
    for (const bool stream : {false, true}) {
        Dns::Message message;
        std::string error;
        const bool parsed = stream ? Dns::ParseStream(bytes, &message, &error) : Dns::Parse(bytes, &message, &error);
        if (!parsed) {
            if (error.empty() || !message.questions.empty() || !message.answers.empty()) std::abort();
            continue;
        }
        // Every question takes 5 bytes at least and every record 11.
        if (message.questions.size() * 5 + message.answers.size() * 11 + 12 > size) std::abort();
        for (const Dns::Question& question : message.questions) {
            // 255 bytes on the wire, each escaped into 4 characters at most.
            if (question.name.empty() || question.name.size() > 4 * Dns::kMaxNameWire) std::abort();
        }
    }
    return 0;
}
