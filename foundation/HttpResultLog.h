// The one log report of an HTTP transfer attempt: how the transport ended and, when a
// response arrived, which status code it carried with its reason phrase.
//
// The HTTP client calls Http::LogTransferResult after every attempt. It writes one line
// for the libcurl result (debug level for success, error level otherwise, with libcurl's
// own text and, when given, the contents of the transfer's error buffer with the credentials
// of any URL in it hidden; notice level for a transfer the agent itself canceled, at its stop
// or by the request's abort signal, which is no failure) and, for a status
// code other than 0, one line naming the code: codes of the known table below 400 at debug
// level, from 400 up at error level; unknown codes from 400 to 599 as "HTTP unknown error"
// at error level, every other unknown code as "HTTP unknown code" at debug level.
//
// Threads: no state; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gardelin::Http {

// curlResult is libcurl's CURLcode; errorText is the transfer's NUL-terminated error
// buffer or null; `canceled`: the agent aborted the transfer itself. The body is accepted
// for the caller's convenience and not read.
void LogTransferResult(int32_t curlResult, int32_t httpCode, const void* body, size_t bodyLength,
                       const char* errorText, bool canceled = false) noexcept;

// The reason phrase of a known status code ("Not Found" for 404), or null for a code
// outside the table.
const char* ReasonPhrase(int32_t httpCode) noexcept;

}  // namespace gardelin::Http
