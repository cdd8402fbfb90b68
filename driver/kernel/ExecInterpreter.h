// The file an exec opens after its image: a script's interpreter (the "#!" line) or an ELF
// executable's program interpreter (PT_INTERP, the dynamic loader). The kernel raises an
// exec permission event for each of them on the same process during the one execve, so the
// exec feed must recognise them as part of the exec it has already decided rather than as
// new process starts.
//
// Threads: any; the functions keep no state.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace gardelin::driver::kernel {

// How many bytes of a file's start the parsers look at; the "#!" line and an ELF's program
// headers and interpreter path lie within it in every executable the toolchains make.
inline constexpr size_t kExecHeaderBytes = 4096;

// The interpreter named by the start of a file: "#!" followed by an absolute path (blanks
// before it allowed, the path ending at a blank or the line's end), or a little-endian
// 32- or 64-bit ELF's PT_INTERP (an absolute path, NUL-terminated inside its segment).
// False when the bytes name none or are malformed.
bool ParseExecInterpreter(std::span<const uint8_t> start, std::string* interpreter);

// The same for an open descriptor, read with pread from offset 0 (the descriptor's position
// is left alone).
bool ReadExecInterpreter(int fd, std::string* interpreter);

}  // namespace gardelin::driver::kernel
