#include "platform/ProcNet.h"

#include <dirent.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace gardelin::Platform::ProcNet {
namespace {

bool ParseHex(std::string_view text, uint64_t* value) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

bool ParseDecimal(std::string_view text, uint64_t* value) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, 10);
    return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:0016": the address words as the kernel prints them (each 32-bit word in the
// machine's byte order, as "%08X") and the port in hex.
bool ParseEndpoint(std::string_view text, bool ipv6, uint8_t* address, uint16_t* port) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view hex = text.substr(0, colon);
    const size_t words = ipv6 ? 4 : 1;
    if (hex.size() != words * 8) return false;
    for (size_t i = 0; i < words; ++i) {
        uint64_t word = 0;
        if (!ParseHex(hex.substr(i * 8, 8), &word)) return false;
        const uint32_t w = static_cast<uint32_t>(word);
        std::memcpy(address + i * 4, &w, 4);
    }
    uint64_t value = 0;
    if (!ParseHex(text.substr(colon + 1), &value) || value > 0xFFFF) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        if (end > at) fields.push_back(line.substr(at, end - at));
        at = end;
    }
    return fields;
}

bool IsNumber(const char* name) {
    if (*name == 0) return false;
    for (; *name != 0; ++name) {
        if (*name < '0' || *name > '9') return false;
    }
    return true;
}

// The socket inode the descriptor entry `name` of the open fd directory links to; false
// for any other entry.
bool DescriptorSocket(DIR* fds, const char* name, uint64_t* inode) {
    if (!IsNumber(name)) return false;
    char link[64];
    const ssize_t length = ::readlinkat(::dirfd(fds), name, link, sizeof(link));
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(link)) return false;
    return SocketInodeFromLink(std::string_view(link, static_cast<size_t>(length)), inode);
}

}  // namespace

std::vector<SocketRow> ParseTable(std::string_view text, bool ipv6) {
    std::vector<SocketRow> rows;
    bool header = true;
    while (!text.empty()) {
        const size_t newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        if (header) {
            header = false;
            continue;
        }
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
        const std::vector<std::string_view> fields = Fields(line);
        if (fields.size() < 10) continue;
        SocketRow row;
        row.ipv6 = ipv6;
        uint64_t state = 0;
        uint64_t uid = 0;
        uint64_t inode = 0;
        if (!ParseEndpoint(fields[1], ipv6, row.localAddress, &row.localPort) ||
            !ParseEndpoint(fields[2], ipv6, row.remoteAddress, &row.remotePort) ||
            !ParseHex(fields[3], &state) || !ParseDecimal(fields[7], &uid) ||
            !ParseDecimal(fields[9], &inode) || state > 0xFF || uid > 0xFFFFFFFFu) {
            continue;
        }
        row.state = static_cast<uint32_t>(state);
        row.uid = static_cast<uint32_t>(uid);
        row.inode = inode;
        rows.push_back(row);
    }
    return rows;
}

bool ReadTable(const std::string& path, bool ipv6, std::vector<SocketRow>* rows) {
    std::ifstream file(path);
    if (!file) return false;
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) return false;
    *rows = ParseTable(text.str(), ipv6);
    return true;
}

uint32_t MibStateFromLinux(uint32_t linuxState) {
    switch (linuxState) {
        case 1: return 5;   // ESTABLISHED
        case 2: return 3;   // SYN_SENT
        case 3: return 4;   // SYN_RECV
        case 4: return 6;   // FIN_WAIT1
        case 5: return 7;   // FIN_WAIT2
        case 6: return 11;  // TIME_WAIT
        case 7: return 1;   // CLOSE
        case 8: return 8;   // CLOSE_WAIT
        case 9: return 10;  // LAST_ACK
        case 10: return 2;  // LISTEN
        case 11: return 9;  // CLOSING
        case 12: return 4;  // NEW_SYN_RECV: a half-open connection, as SYN_RCVD
        default: return 0;
    }
}

bool SocketInodeFromLink(std::string_view link, uint64_t* inode) {
    constexpr std::string_view kPrefix = "socket:[";
    if (link.size() < kPrefix.size() + 2 || link.substr(0, kPrefix.size()) != kPrefix || link.back() != ']') {
        return false;
    }
    return ParseDecimal(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1), inode);
}

std::unordered_map<uint64_t, uint32_t> SocketOwners(const std::string& procDir) {
    std::unordered_map<uint64_t, uint32_t> owners;
    DIR* processes = ::opendir(procDir.c_str());
    if (processes == nullptr) return owners;
    while (const dirent* process = ::readdir(processes)) {
        if (!IsNumber(process->d_name)) continue;
        uint64_t pid = 0;
        if (!ParseDecimal(process->d_name, &pid) || pid > 0xFFFFFFFFu) continue;
        const std::string fdDir = procDir + "/" + process->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (fds == nullptr) continue;  // gone, or not ours to read
        while (const dirent* fd = ::readdir(fds)) {
            uint64_t inode = 0;
            if (!DescriptorSocket(fds, fd->d_name, &inode)) continue;
            const auto [it, inserted] = owners.emplace(inode, static_cast<uint32_t>(pid));
            if (!inserted && it->second > pid) it->second = static_cast<uint32_t>(pid);
        }
        ::closedir(fds);
    }
    ::closedir(processes);
    return owners;
}

namespace {

// Whether a descriptor of <fdDir> links to the socket inode. Sets *unreadable when the
// directory exists but cannot be read.
bool HoldsSocket(const std::string& fdDir, uint64_t wanted, bool* unreadable) {
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) {
        // Gone meanwhile is no holder; refused is not knowing.
        if (errno != ENOENT && errno != ESRCH) *unreadable = true;
        return false;
    }
    bool holds = false;
    while (const dirent* fd = ::readdir(fds)) {
        uint64_t inode = 0;
        if (DescriptorSocket(fds, fd->d_name, &inode) && inode == wanted) {
            holds = true;
            break;
        }
    }
    ::closedir(fds);
    return holds;
}

}  // namespace

bool SocketHolders(uint64_t inode, std::vector<uint32_t>* pids, const std::string& procDir) {
    pids->clear();
    DIR* processes = ::opendir(procDir.c_str());
    if (processes == nullptr) return false;
    bool complete = true;
    while (const dirent* process = ::readdir(processes)) {
        if (!IsNumber(process->d_name)) continue;
        uint64_t pid = 0;
        if (!ParseDecimal(process->d_name, &pid) || pid > 0xFFFFFFFFu) continue;
        const std::string taskDir = procDir + "/" + process->d_name + "/task";
        DIR* tasks = ::opendir(taskDir.c_str());
        if (tasks == nullptr) {
            if (errno != ENOENT && errno != ESRCH) complete = false;
            continue;
        }
        bool holds = false;
        bool unreadable = false;
        while (!holds) {
            const dirent* task = ::readdir(tasks);
            if (task == nullptr) break;
            if (!IsNumber(task->d_name)) continue;
            holds = HoldsSocket(taskDir + "/" + task->d_name + "/fd", inode, &unreadable);
        }
        ::closedir(tasks);
        if (holds) pids->push_back(static_cast<uint32_t>(pid));
        if (unreadable) complete = false;
    }
    ::closedir(processes);
    std::sort(pids->begin(), pids->end());
    return complete;
}

bool ListInterfaceAddresses(std::vector<InterfaceAddress>* out) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    try {
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr) continue;
            InterfaceAddress address;
            address.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
            address.family = entry->ifa_addr->sa_family;
            if (address.family == AF_INET) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
                const auto* bytes = reinterpret_cast<const uint8_t*>(&in->sin_addr);
                address.bytes.assign(bytes, bytes + 4);
            } else if (address.family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
                const auto* bytes = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
                address.bytes.assign(bytes, bytes + 16);
            } else if (address.family == AF_PACKET) {
                const auto* ll = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
                const size_t length = ll->sll_halen <= sizeof(ll->sll_addr) ? ll->sll_halen : 0;
                address.bytes.assign(ll->sll_addr, ll->sll_addr + length);
            }
            out->push_back(std::move(address));
        }
    } catch (...) {
        ::freeifaddrs(list);
        errno = ENOMEM;
        return false;
    }
    ::freeifaddrs(list);
    return true;
}

}  // namespace gardelin::Platform::ProcNet
