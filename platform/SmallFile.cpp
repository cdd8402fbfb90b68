#include "platform/SmallFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Descriptor.h"

namespace gardelin::Platform {

bool ReadSmallFile(const std::string& path, size_t limit, std::string* out) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid()) return false;
    out->clear();
    char block[4096];
    bool ok = true;
    while (true) {
        const ssize_t got = ::read(fd.Get(), block, sizeof(block));
        if (got < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (got == 0) break;
        if (out->size() + static_cast<size_t>(got) > limit) {
            ok = false;
            break;
        }
        out->append(block, static_cast<size_t>(got));
    }
    return ok;
}

}  // namespace gardelin::Platform
