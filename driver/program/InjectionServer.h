// The program's test-only injection socket: end-to-end tests drive the simulation of a
// running corvane-gardelin-driver through it (process starts and exits, handle opens) and
// read what the driver decided.
//
// It exists only when the program is started with --test-injection, as root; the socket
// (driver/wire/Endpoints.h InjectionSocketPath) lies in the root-owned 0700 socket
// directory and serves only peers whose uid is 0 (SO_PEERCRED). Nothing it does reaches the
// real machine: every request goes to kernel::Simulation.
//
// Protocol. One SOCK_SEQPACKET packet is one request line and is answered by one packet.
// A line is a verb and `key=value` words separated by spaces (a final line end is
// ignored); numbers are decimal, `access` is hexadecimal with "0x", and texts are the hex
// digits of their UTF-8 bytes (so they may hold spaces):
//
//   create pid=<n> [ppid=<n>] [session=<n>] [time=<n>] [image=<hex>] [cmdline=<hex>]
//          [file=<hex>] [creator=<n>] [thread=<n>]
//       A process creation; `time` is the creation time in 100-ns units since 1601 (0 or
//       absent: now), `creator` the creating process (default: ppid), `file` the image's
//       file-object name. Blocks while the driver asks the agent.
//       -> "status=0x%08X": the creation status the driver left (0 started).
//   exit pid=<n> [code=<n>] [thread=<n>]
//       -> "ok", or "unknown" when no such process runs.
//   handle pid=<caller> target=<n> access=0x<hex> [tid=<n>] [attached=<n>] [thread]
//          [kernel] [duplicate]
//       A handle open (or duplication) of a process, or of a thread of `target` with
//       `thread`; `attached` the process the caller's thread is attached to (default the
//       caller). -> "granted=0x%08X".
//   bootwrite pid=<n> [seed=<n>]
//       The process writes 512 bytes to the first sector of the boot disk
//       ("\Device\Harddisk0\DR0", a raw disk mounted on first use): byte i is
//       (i * seed + 1) mod 256. Blocks while the driver asks the agent.
//       -> "status=0x%08X": the write's final status (0 written).
//   settings
//       The agent's switches as the driver holds them, one line: "client=<0|1> agent=<pid>"
//       (whether an agent's port is connected, and its process id), then every other
//       DriverSettings switch as name=value, decimal, in the order DriverSettings declares
//       them ("processEvents=1 syncImageLoadCheck=0 ... reservedFlag=0").
//
// Anything else (an unknown verb or key, a key given twice, a missing or malformed value,
// a text that is not UTF-8, a line over kMaxInjectionLine bytes) is answered "error
// <reason>" and changes nothing; the connection stays usable.
//
// Threads: Start, BeginStop and Stop belong to the program's main thread. One thread
// accepts; each connection (at most kMaxInjectionConnections at once) is served on its own
// thread, one request at a time, so a creation waiting for the agent never holds up
// another connection.
#pragma once

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/DriverSettings.h"
#include "driver/kernel/FileSystemSimulation.h"
#include "driver/kernel/Kernel.h"
#include "driver/kernel/Simulation.h"
#include "driver/wire/Endpoints.h"
#include "foundation/Strings.h"
#include "platform/SeqPacketSocket.h"
#include "platform/WakeEvent.h"

namespace gardelin::driver {

inline constexpr size_t kMaxInjectionLine = 16 * 1024;
inline constexpr size_t kMaxInjectionConnections = 8;

enum class InjectionVerb { Create, Exit, Handle, Settings, BootWrite };

struct InjectionRequest {
    InjectionVerb verb = InjectionVerb::Create;
    kernel::ProcessCreation creation;  // create
    uint32_t processId = 0;            // exit
    uint32_t exitCode = 0;             // exit
    uint32_t exitingThreadId = 0;      // exit
    kernel::HandleRequest handle;      // handle
    uint32_t bootSeed = 0;             // bootwrite (its writer is processId)
};

namespace injection {

// The words of a line after its verb: each "key=value" or a bare flag.
struct Word {
    std::string_view key;
    std::string_view value;
    bool hasValue = false;
};

inline bool SplitWords(std::string_view text, std::vector<Word>* words, std::string* error) {
    size_t position = 0;
    while (position < text.size()) {
        if (text[position] == ' ') {
            ++position;
            continue;
        }
        size_t end = text.find(' ', position);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view word = text.substr(position, end - position);
        position = end;
        Word parsed;
        const size_t equals = word.find('=');
        parsed.key = word.substr(0, equals);
        if (equals != std::string_view::npos) {
            parsed.value = word.substr(equals + 1);
            parsed.hasValue = true;
        }
        if (parsed.key.empty()) {
            *error = "empty key";
            return false;
        }
        for (const Word& earlier : *words) {
            if (earlier.key == parsed.key) {
                *error = "key given twice: " + std::string(parsed.key);
                return false;
            }
        }
        words->push_back(parsed);
    }
    return true;
}

template <typename T>
bool ParseDecimal(std::string_view text, T* out) {
    if (text.empty() || text.size() > 20) return false;
    T value = 0;
    const auto [end, errc] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (errc != std::errc() || end != text.data() + text.size() || text.front() == '-' ||
        text.front() == '+') {
        return false;
    }
    *out = value;
    return true;
}

inline bool ParseHex32(std::string_view text, uint32_t* out) {
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return false;
    const std::string_view digits = text.substr(2);
    uint32_t value = 0;
    const auto [end, errc] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (errc != std::errc() || end != digits.data() + digits.size()) return false;
    *out = value;
    return true;
}

// Hex digits of UTF-8 bytes into UTF-16; zero characters are refused (no name holds one).
inline bool ParseHexText(std::string_view text, std::u16string* out) {
    if (text.size() % 2 != 0) return false;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        uint8_t byte = 0;
        const auto [end, errc] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
        if (errc != std::errc() || end != text.data() + i + 2 || byte == 0) return false;
        bytes.push_back(static_cast<char>(byte));
    }
    // Names as the real feed records them: any bytes, in the one reversible UTF-16 form.
    *out = Strings::FileNameToWide(bytes);
    return true;
}

// Walks the words against a table of handlers; unknown keys and missing values fail.
struct KeyHandler {
    std::string_view key;
    bool flag;  // a bare word without a value
    std::function<bool(std::string_view value)> apply;
};

inline bool ApplyWords(const std::vector<Word>& words, const std::vector<KeyHandler>& handlers,
                       std::string* error) {
    for (const Word& word : words) {
        const KeyHandler* handler = nullptr;
        for (const KeyHandler& candidate : handlers) {
            if (candidate.key == word.key) handler = &candidate;
        }
        if (handler == nullptr) {
            *error = "unknown key: " + std::string(word.key);
            return false;
        }
        if (handler->flag == word.hasValue) {
            *error = std::string(handler->flag ? "flag takes no value: " : "missing value: ") +
                     std::string(word.key);
            return false;
        }
        if (!handler->apply(word.value)) {
            *error = "bad value for " + std::string(word.key);
            return false;
        }
    }
    return true;
}

inline bool HasKey(const std::vector<Word>& words, std::string_view key) {
    for (const Word& word : words) {
        if (word.key == key) return true;
    }
    return false;
}

}  // namespace injection

// Parses one request line. False with the reason in `error` for anything malformed.
inline bool ParseInjectionRequest(std::string_view line, InjectionRequest* out, std::string* error) {
    using namespace injection;
    if (line.size() > kMaxInjectionLine) {
        *error = "request too long";
        return false;
    }
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (char c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
            *error = "unexpected character";
            return false;
        }
    }
    const size_t space = line.find(' ');
    const std::string_view verb = line.substr(0, space);
    std::vector<Word> words;
    if (space != std::string_view::npos && !SplitWords(line.substr(space + 1), &words, error)) return false;

    InjectionRequest request;
    auto u32 = [](uint32_t* field) { return [field](std::string_view v) { return ParseDecimal(v, field); }; };
    if (verb == "create") {
        request.verb = InjectionVerb::Create;
        kernel::ProcessCreation& c = request.creation;
        bool creatorGiven = false;
        const std::vector<KeyHandler> handlers = {
            {"pid", false, u32(&c.process.processId)},
            {"ppid", false, u32(&c.process.parentId)},
            {"session", false, u32(&c.process.sessionId)},
            {"time", false, [&](std::string_view v) { return ParseDecimal(v, &c.process.creationTime); }},
            {"image", false, [&](std::string_view v) { return ParseHexText(v, &c.process.imageName); }},
            {"cmdline", false, [&](std::string_view v) { return ParseHexText(v, &c.commandLine); }},
            {"file", false, [&](std::string_view v) { return ParseHexText(v, &c.fileObjectName); }},
            {"creator", false,
             [&](std::string_view v) { return creatorGiven = ParseDecimal(v, &c.creatorProcessId); }},
            {"thread", false, u32(&c.creatorThreadId)},
        };
        if (!ApplyWords(words, handlers, error)) return false;
        if (!HasKey(words, "pid") || c.process.processId == 0) {
            *error = "create needs a nonzero pid";
            return false;
        }
        if (!creatorGiven) c.creatorProcessId = c.process.parentId;
    } else if (verb == "exit") {
        request.verb = InjectionVerb::Exit;
        const std::vector<KeyHandler> handlers = {
            {"pid", false, u32(&request.processId)},
            {"code", false, u32(&request.exitCode)},
            {"thread", false, u32(&request.exitingThreadId)},
        };
        if (!ApplyWords(words, handlers, error)) return false;
        if (!HasKey(words, "pid")) {
            *error = "exit needs a pid";
            return false;
        }
    } else if (verb == "handle") {
        request.verb = InjectionVerb::Handle;
        kernel::HandleRequest& h = request.handle;
        bool attachedGiven = false;
        const std::vector<KeyHandler> handlers = {
            {"pid", false, u32(&h.callerProcessId)},
            {"target", false, u32(&h.targetProcessId)},
            {"access", false, [&](std::string_view v) { return ParseHex32(v, &h.desiredAccess); }},
            {"tid", false, u32(&h.targetThreadId)},
            {"attached", false,
             [&](std::string_view v) { return attachedGiven = ParseDecimal(v, &h.callerAttachedProcessId); }},
            {"thread", true,
             [&](std::string_view) { return (h.objectType = kernel::ObjectType::Thread), true; }},
            {"kernel", true, [&](std::string_view) { return (h.kernelHandle = true); }},
            {"duplicate", true,
             [&](std::string_view) { return (h.operation = kernel::HandleOperation::Duplicate), true; }},
        };
        if (!ApplyWords(words, handlers, error)) return false;
        if (!HasKey(words, "pid") || !HasKey(words, "target") || !HasKey(words, "access")) {
            *error = "handle needs pid, target and access";
            return false;
        }
        h.originalDesiredAccess = h.desiredAccess;
        if (!attachedGiven) h.callerAttachedProcessId = h.callerProcessId;
    } else if (verb == "bootwrite") {
        request.verb = InjectionVerb::BootWrite;
        const std::vector<KeyHandler> handlers = {
            {"pid", false, u32(&request.processId)},
            {"seed", false, u32(&request.bootSeed)},
        };
        if (!ApplyWords(words, handlers, error)) return false;
        if (!HasKey(words, "pid") || request.processId == 0) {
            *error = "bootwrite needs a nonzero pid";
            return false;
        }
    } else if (verb == "settings") {
        request.verb = InjectionVerb::Settings;
        if (!words.empty()) {
            *error = "settings takes no keys";
            return false;
        }
    } else {
        *error = verb.empty() ? "empty request" : "unknown verb";
        return false;
    }
    *out = std::move(request);
    return true;
}

class InjectionServer {
public:
    using LogFunction = std::function<void(std::string_view line)>;

    // `settings` (may be null: the settings line then answers an error) is read for the
    // settings line only.
    InjectionServer(kernel::Simulation& simulation, LogFunction log, const DriverSettings* settings = nullptr);
    ~InjectionServer();  // Stop
    InjectionServer(const InjectionServer&) = delete;
    InjectionServer& operator=(const InjectionServer&) = delete;

    // Listens at `path` and starts accepting. 0 or an errno (the socket's directory refused,
    // a live server at the path, no eventfd, no thread).
    int Start(const std::string& path);
    // No new connections or requests: the socket file goes, waiting readers are woken.
    // Requests already running finish (a creation ends with the driver's unload).
    void BeginStop();
    // BeginStop, then joins every thread.
    void Stop();

    // One request line to its answer (parse, then run it on the simulation).
    std::string Handle(std::string_view line);

    // The file-system simulation that boot-sector writes go through; without one they are
    // answered "error no file system". Set before Start.
    void SetFileSystem(kernel::FileSystemSimulation* files) { files_ = files; }

private:
    struct Connection {
        Platform::SeqPacketSocket socket;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void AcceptLoop();
    void Serve(Connection* connection);
    void ReapFinished(bool all);
    std::string BootWrite(uint32_t processId, uint32_t seed);

    kernel::Simulation& simulation_;
    LogFunction log_;
    const DriverSettings* settings_;
    kernel::FileSystemSimulation* files_ = nullptr;
    std::mutex filesLock_;
    uint32_t bootDisk_ = 0;  // the raw disk's volume id once mounted
    Platform::SeqPacketSocket listener_;
    Platform::WakeEvent stop_;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex connectionsLock_;
    std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace gardelin::driver
