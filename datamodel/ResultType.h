// The result object of an answer document: the agent's own status code and text and, when
// a system call failed on the way, the calling thread's stored Win32 code with the
// system's text for it.
//
//   {"local_code": <status>, "local_msg": <text or status name>,
//    "system_code": <code>, "system_msg": <system text>}     (system fields on failure only)
//
// Failures are logged at trace level under `ResultType` and returned. Keeps no state; the
// system code is the calling thread's (SystemStatus), so call from the thread that failed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "datamodel/Map.h"
#include "foundation/Status.h"

namespace gardelin {

class ResultType {
public:
    // Writes the result object as metadata.result. The document must already hold a
    // `metadata` object: -7 (NotFound) when it is absent, -9 (InvalidType) when it is another
    // class (nothing written).
    static Status WriteResult(Map& document, Status status, std::string_view text);

    // Builds the result object and stores it under the key in the target.
    // -2 (InvalidParameter) for a null target. An empty text gives the status's name as
    // local_msg.
    static Status FillResult(Map* target, Status status, std::string_view text, std::string_view key);

    // The system's text for a Win32 code without its trailing line ends ("" for 0). A code
    // without a text gives "Unknown error <code>" (and a -5 (ExternalFailure) log line); still
    // 0.
    static Status FormatSystemMessage(std::string* out, uint32_t code);
};

}  // namespace gardelin
