// What the eBPF feeds need of the machine, checked once before one of them starts.
//
// The programs are compiled at build time against the build machine's kernel types and
// relocated by libbpf against the running kernel's (/sys/kernel/btf/vmlinux). A feed that
// cannot start names the first thing missing in one line and reports itself disabled; the
// rest of the agent and driver carries on.
//
// libbpf's own messages are handed to the sink installed with SetMessageSink (the caller's
// logging, at debug level) and are otherwise dropped: they never reach the console raw.
//
// Threads: every function is safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace gardelin::Platform::Bpf {

// True when the eBPF programs were built into this program.
bool Built();

// Checks the build, the kernel's type information and that the kernel loads a program.
// Answers true, or false with `missing` set to one line saying what is missing
// ("kernel type information /sys/kernel/btf/vmlinux: No such file or directory",
// "the kernel refused an eBPF program: Operation not permitted", ...). The answer of the
// first call is kept: later calls cost nothing.
bool Check(std::string* missing);

// Where libbpf's messages go (warnings and information; its debug chatter is dropped).
using MessageSink = std::function<void(std::string_view message)>;
void SetMessageSink(MessageSink sink);

// Sets up libbpf's process-wide behaviour once (its messages to the sink). Every
// skeleton user calls it before its first open.
void Prepare();

// Check, then Prepare: true when a skeleton may be opened; false with `missing` set as
// Check sets it.
bool Ready(std::string* missing);

}  // namespace gardelin::Platform::Bpf
