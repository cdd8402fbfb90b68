// The debugger output channel (OutputDebugString).
//
// Linux has no debugger channel; text goes to the system log at debug priority, where a
// journal reader plays the debugger's part. Tests may install a listener that takes the
// text instead. Thread-safe.
#pragma once

namespace gardelin::Platform {

using DebugOutputListener = void (*)(const char* text);

void OutputDebugString(const char* text) noexcept;

// Null restores the system log.
void SetDebugOutputListener(DebugOutputListener listener) noexcept;

}  // namespace gardelin::Platform
