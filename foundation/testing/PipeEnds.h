// A pipe in a test: both ends owned, closed when the pipe goes. gate[0] and gate[1] are the
// read and write ends as pipe(2) numbers them. A test whose other side waits for end of
// file closes the end at that point with Reset (a forked child closes the ends it does not
// use the same way).
#pragma once

#include <cstddef>
#include <utility>

#include "platform/Descriptor.h"

namespace gardelin::testing {

class PipeEnds {
public:
    // pipe2(2) with the flags (0: as pipe(2)); false with errno when it cannot be made.
    bool Open(int flags = 0) { return Platform::OpenPipe(&ends_[0], &ends_[1], flags); }

    int operator[](size_t end) const { return ends_[end].Get(); }
    // Closes one end now.
    void Reset(size_t end) { ends_[end].Reset(); }
    // Hands one end over to an owner of its own.
    Platform::Descriptor Take(size_t end) { return std::move(ends_[end]); }

private:
    Platform::Descriptor ends_[2];
};

}  // namespace gardelin::testing
