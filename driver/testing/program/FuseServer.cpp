// gardelin-fuse-server: a filesystem served by a program of its own, as any user may run one
// (/dev/fuse), that answers whom it chooses. It serves a flat, read-only directory of the
// files it is given and never answers the processes it is told to ignore: a request of
// theirs (a lookup, a stat, an open, a read, the flush of a close) waits until the server
// ends, when the kernel fails it. The kernel's own requests (pid 0) are always answered.
//
//   gardelin-fuse-server [--ignore <pid>]... [--no-lookups <pid>]... [--answer-only <cgroup>]
//                        <mount point> <entry>...
//
// Each entry is <name>=<file> (a file with that file's bytes) or <name>/ (an empty directory,
// on which a test may mount).
//
// --ignore: never answers that process (any of its threads). --no-lookups: never answers that
// process's lookups of a name (every walk of a path through the mount asks one, since no
// answer lets the kernel keep a name), and answers the rest: it may read a file it holds open,
// never look one up by its path. --answer-only: answers only the
// processes of that cgroup (its path below the cgroup2 root, as /proc/<pid>/cgroup gives
// it, or its directory under the cgroup2 mount), and no one else. Says "ready" on standard output once
// mounted; runs until SIGTERM or SIGINT, then unmounts (every waiting request then fails).
// Run as root (it mounts with allow_other, so that every process reaches the files).
#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

struct File {
    std::string name;
    std::string bytes;
    bool directory = false;
};

volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

std::vector<File> g_files;
std::set<uint32_t> g_ignored;
std::set<uint32_t> g_noLookups;
std::string g_answerOnly;
int g_device = -1;

// The cgroup of a process (its cgroup2 line), empty when it is gone.
std::string CgroupOf(uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    }
    return {};
}

// The process a thread belongs to.
uint32_t ProcessOf(uint32_t thread) {
    std::ifstream in("/proc/" + std::to_string(thread) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Tgid:", 0) == 0) return static_cast<uint32_t>(std::strtoul(line.c_str() + 5, nullptr, 10));
    }
    return thread;
}

bool Answers(uint32_t pid) {
    if (pid == 0) return true;
    if (g_ignored.count(pid) != 0 || g_ignored.count(ProcessOf(pid)) != 0) return false;
    if (!g_answerOnly.empty()) return CgroupOf(pid) == g_answerOnly;
    return true;
}

void Reply(uint64_t unique, int error, const void* body = nullptr, size_t size = 0) {
    fuse_out_header header{};
    header.len = static_cast<uint32_t>(sizeof(header) + (error == 0 ? size : 0));
    header.error = -error;
    header.unique = unique;
    iovec parts[2] = {{&header, sizeof(header)}, {const_cast<void*>(body), error == 0 ? size : 0}};
    (void)::writev(g_device, parts, parts[1].iov_len != 0 ? 2 : 1);
}

void Attributes(uint64_t node, fuse_attr* attr) {
    *attr = fuse_attr{};
    attr->ino = node;
    attr->nlink = 1;
    attr->blksize = 4096;
    if (node == FUSE_ROOT_ID) {
        attr->mode = S_IFDIR | 0755;
        attr->nlink = 2;
        return;
    }
    const File& file = g_files[node - 2];
    if (file.directory) {
        attr->mode = S_IFDIR | 0755;
        attr->nlink = 2;
        return;
    }
    attr->mode = S_IFREG | 0755;
    attr->size = file.bytes.size();
    attr->blocks = (file.bytes.size() + 511) / 512;
}

bool Known(uint64_t node) { return node == FUSE_ROOT_ID || (node >= 2 && node - 2 < g_files.size()); }

void Serve(const fuse_in_header& in, const char* body, size_t size) {
    switch (in.opcode) {
        case FUSE_INIT: {
            const auto* init = reinterpret_cast<const fuse_init_in*>(body);
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = init->minor < FUSE_KERNEL_MINOR_VERSION ? init->minor : FUSE_KERNEL_MINOR_VERSION;
            out.max_readahead = init->max_readahead;
            out.max_write = 4096;
            out.max_background = 16;
            out.congestion_threshold = 12;
            Reply(in.unique, 0, &out, sizeof(out));
            return;
        }
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
            return;  // no reply
        case FUSE_DESTROY:
            Reply(in.unique, 0);
            return;
        case FUSE_INTERRUPT:
            return;  // the interrupted request stays unanswered, as it was
        default:
            break;
    }
    if (!Answers(in.pid)) return;  // never answered
    if (in.opcode == FUSE_LOOKUP && in.pid != 0 && g_noLookups.count(ProcessOf(in.pid)) != 0) return;
    switch (in.opcode) {
        case FUSE_LOOKUP: {
            const std::string name(body, strnlen(body, size));
            for (size_t i = 0; i < g_files.size(); ++i) {
                if (in.nodeid != FUSE_ROOT_ID || g_files[i].name != name) continue;
                fuse_entry_out out{};
                out.nodeid = i + 2;
                Attributes(out.nodeid, &out.attr);
                Reply(in.unique, 0, &out, sizeof(out));
                return;
            }
            Reply(in.unique, ENOENT);
            return;
        }
        case FUSE_GETATTR: {
            if (!Known(in.nodeid)) return Reply(in.unique, ENOENT);
            fuse_attr_out out{};
            Attributes(in.nodeid, &out.attr);
            Reply(in.unique, 0, &out, sizeof(out));
            return;
        }
        case FUSE_OPEN:
        case FUSE_OPENDIR: {
            if (!Known(in.nodeid)) return Reply(in.unique, ENOENT);
            fuse_open_out out{};
            out.fh = in.nodeid;
            Reply(in.unique, 0, &out, sizeof(out));
            return;
        }
        case FUSE_READ: {
            const auto* read = reinterpret_cast<const fuse_read_in*>(body);
            if (!Known(in.nodeid) || in.nodeid == FUSE_ROOT_ID || g_files[in.nodeid - 2].directory)
                return Reply(in.unique, EISDIR);
            const std::string& bytes = g_files[in.nodeid - 2].bytes;
            const size_t from = read->offset < bytes.size() ? read->offset : bytes.size();
            const size_t length = std::min<size_t>(read->size, bytes.size() - from);
            Reply(in.unique, 0, bytes.data() + from, length);
            return;
        }
        case FUSE_READDIR: {
            const auto* read = reinterpret_cast<const fuse_read_in*>(body);
            std::string out;
            for (size_t i = read->offset; in.nodeid == FUSE_ROOT_ID && i < g_files.size(); ++i) {
                const File& file = g_files[i];
                std::string entry(FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + file.name.size()), '\0');
                auto* dirent = reinterpret_cast<fuse_dirent*>(entry.data());
                dirent->ino = i + 2;
                dirent->off = i + 1;
                dirent->namelen = static_cast<uint32_t>(file.name.size());
                dirent->type = file.directory ? DT_DIR : DT_REG;
                std::memcpy(entry.data() + FUSE_NAME_OFFSET, file.name.data(), file.name.size());
                if (out.size() + entry.size() > read->size) break;
                out += entry;
            }
            Reply(in.unique, 0, out.data(), out.size());
            return;
        }
        case FUSE_STATFS: {
            fuse_statfs_out out{};
            out.st.bsize = 4096;
            out.st.namelen = 255;
            out.st.frsize = 4096;
            Reply(in.unique, 0, &out, sizeof(out));
            return;
        }
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
        case FUSE_FLUSH:
        case FUSE_ACCESS:
            Reply(in.unique, 0);
            return;
        default:
            Reply(in.unique, ENOSYS);
            return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    int at = 1;
    for (; at + 1 < argc; at += 2) {
        const std::string option = argv[at];
        if (option == "--ignore") {
            g_ignored.insert(static_cast<uint32_t>(std::strtoul(argv[at + 1], nullptr, 10)));
        } else if (option == "--no-lookups") {
            g_noLookups.insert(static_cast<uint32_t>(std::strtoul(argv[at + 1], nullptr, 10)));
        } else if (option == "--answer-only") {
            g_answerOnly = argv[at + 1];
            for (const char* mount : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
                const std::string prefix = mount;
                if (g_answerOnly.rfind(prefix + "/", 0) == 0 || g_answerOnly == prefix) {
                    g_answerOnly = g_answerOnly.substr(prefix.size());
                    break;
                }
            }
            if (g_answerOnly.empty()) g_answerOnly = "/";
        } else {
            break;
        }
    }
    if (argc - at < 1) {
        std::fprintf(stderr,
                     "usage: %s [--ignore <pid>]... [--no-lookups <pid>]... [--answer-only <cgroup>] <mount point> "
                     "<entry>...\n",
                     argv[0]);
        return 2;
    }
    const std::string mountPoint = argv[at++];
    for (; at < argc; ++at) {
        const std::string pair = argv[at];
        if (!pair.empty() && pair.back() == '/') {
            g_files.push_back({pair.substr(0, pair.size() - 1), {}, true});
            continue;
        }
        const size_t equals = pair.find('=');
        if (equals == std::string::npos) return 2;
        std::ifstream in(pair.substr(equals + 1), std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", pair.substr(equals + 1).c_str());
            return 1;
        }
        g_files.push_back({pair.substr(0, equals), std::string(std::istreambuf_iterator<char>(in), {})});
    }
    g_device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (g_device < 0) {
        std::fprintf(stderr, "/dev/fuse: %s\n", std::strerror(errno));
        return 1;
    }
    const std::string options =
        "fd=" + std::to_string(g_device) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (::mount("gardelin-fuse", mountPoint.c_str(), "fuse.gardelin", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        std::fprintf(stderr, "mount: %s\n", std::strerror(errno));
        return 1;
    }
    struct sigaction stop {};
    stop.sa_handler = OnStop;
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGINT, &stop, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
    while (g_stop == 0) {
        pollfd wait{g_device, POLLIN, 0};
        if (::poll(&wait, 1, 200) <= 0) continue;
        const ssize_t got = ::read(g_device, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
            break;  // ENODEV: unmounted
        }
        if (static_cast<size_t>(got) < sizeof(fuse_in_header)) continue;
        fuse_in_header header;
        std::memcpy(&header, buffer.data(), sizeof(header));
        Serve(header, buffer.data() + sizeof(header), static_cast<size_t>(got) - sizeof(header));
    }
    // Detached first: the requests left waiting fail once the device closes.
    ::umount2(mountPoint.c_str(), MNT_DETACH);
    ::close(g_device);
    return 0;
}
