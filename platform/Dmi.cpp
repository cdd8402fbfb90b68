#include "platform/Dmi.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Descriptor.h"
#include "platform/Paths.h"

namespace gardelin::Platform::Dmi {

bool ReadField(const std::string& name, std::string* out) {
    if (out == nullptr || name.empty() || name.find('/') != std::string::npos || name == "." ||
        name == "..") {
        errno = EINVAL;
        return false;
    }
    const std::string path = UnderRoot("/sys/class/dmi/id/" + name);
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Valid()) return false;
    std::string text;
    char chunk[256];
    // DMI fields are short; a larger file is not a DMI field.
    while (text.size() < 4096) {
        const ssize_t n = ::read(fd.Get(), chunk, sizeof(chunk));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    fd.Reset();
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' || text.back() == '\0')) {
        text.pop_back();
    }
    *out = std::move(text);
    return true;
}

}  // namespace gardelin::Platform::Dmi
