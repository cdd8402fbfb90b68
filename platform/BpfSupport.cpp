#include "platform/BpfSupport.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#if GARDELIN_HAVE_BPF
#include <bpf/libbpf.h>

#include "Probe.skel.h"
#endif

namespace gardelin::Platform::Bpf {
namespace {

std::mutex g_sinkLock;
MessageSink g_sink;

#if GARDELIN_HAVE_BPF
int ForwardMessage(enum libbpf_print_level level, const char* format, va_list args) {
    if (level == LIBBPF_DEBUG) {
        return 0;
    }
    char text[1024];
    const int n = vsnprintf(text, sizeof(text), format, args);
    if (n <= 0) {
        return 0;
    }
    std::string_view line(text, std::min<size_t>(static_cast<size_t>(n), sizeof(text) - 1));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    std::lock_guard lock(g_sinkLock);
    if (g_sink) {
        g_sink(line);
    }
    return 0;
}
#endif

struct CheckResult {
    bool ok = false;
    std::string missing;
};

CheckResult RunCheck() {
    CheckResult result;
#if !GARDELIN_HAVE_BPF
    result.missing = "this build has no eBPF programs (missing at build time: " GARDELIN_BPF_MISSING ")";
    return result;
#else
    Prepare();
    static constexpr const char* kTypes = "/sys/kernel/btf/vmlinux";
    struct stat st {};
    if (stat(kTypes, &st) != 0) {
        result.missing = std::string("kernel type information ") + kTypes + ": " + strerror(errno);
        return result;
    }
    Probe* probe = Probe__open();
    if (probe == nullptr) {
        result.missing = std::string("the eBPF probe program did not open: ") + strerror(errno);
        return result;
    }
    const int loaded = Probe__load(probe);
    const int error = loaded < 0 ? -loaded : 0;
    Probe__destroy(probe);
    if (loaded != 0) {
        result.missing = std::string("the kernel refused an eBPF program: ") + strerror(error);
        return result;
    }
    result.ok = true;
    return result;
#endif
}

}  // namespace

bool Built() {
#if GARDELIN_HAVE_BPF
    return true;
#else
    return false;
#endif
}

void Prepare() {
#if GARDELIN_HAVE_BPF
    static std::once_flag once;
    std::call_once(once, [] {
        libbpf_set_print(ForwardMessage);
    });
#endif
}

void SetMessageSink(MessageSink sink) {
    std::lock_guard lock(g_sinkLock);
    g_sink = std::move(sink);
}

bool Check(std::string* missing) {
    static const CheckResult result = RunCheck();
    if (!result.ok && missing != nullptr) {
        *missing = result.missing;
    }
    return result.ok;
}

bool Ready(std::string* missing) {
    if (!Check(missing)) return false;
    Prepare();
    return true;
}

}  // namespace gardelin::Platform::Bpf
