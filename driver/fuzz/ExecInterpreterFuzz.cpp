// Fuzzes the reading of an executable's interpreter ("#!" line or ELF program interpreter)
// from the first bytes of a file the exec feed holds: no crash, no read outside the bytes,
// and a name found is an absolute path without NULs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "driver/kernel/ExecInterpreter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using gardelin::driver::kernel::kExecHeaderBytes;
    std::string interpreter;
    const size_t used = size < kExecHeaderBytes ? size : kExecHeaderBytes;
    if (gardelin::driver::kernel::ParseExecInterpreter(std::span<const uint8_t>(data, used), &interpreter)) {
        if (interpreter.empty() || interpreter.front() != '/' || interpreter.find('\0') != std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
