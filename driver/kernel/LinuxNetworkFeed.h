// The machine's TCP connections feeding the filtering engine's callouts, in place of the
// simulation's injected flows.
//
// Kernel side (bpf/NetworkFeed.bpf.c): a raw tracepoint on TCP state changes reports each
// connection established (outbound with the process that connected, taken at its SYN_SENT
// transition, which runs in that process; inbound without one) and each established one
// closed, with its payload byte counts; a raw tracepoint on syscall exits reports the
// process that accepts an inbound connection; and cgroup socket-buffer programs on the
// watched cgroup report TCP segments that start like an HTTP request (8 to 2,399 payload
// bytes). The records come through one ring buffer; a full one drops records in the kernel
// and they are counted.
//
// Here each record becomes what the engine would have done for the connection, through
// NetworkSimulation on the engine: the flow established (with the process and its
// executable), the stream data of its requests, its transport byte counts and its end. So
// the callouts decide and build their records unchanged. An inbound connection is
// established at its accept, named after the accepting process; its segments that came
// before the accept wait for it (a few, bounded), and one closed without an accept is
// established then with no process. Connections that began before the feed started are
// not followed.
//
// Records from the kernel are outside input: each is decoded with the bounded reader and a
// record that does not decode is skipped.
//
// Threads: Start and Stop belong to one owner thread (the network lock's holder); one
// thread of the feed reads the ring buffer and drives the engine.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "driver/kernel/FilteringPlatform.h"
#include "driver/kernel/NetworkSimulation.h"
#include "foundation/DropReport.h"

namespace gardelin::driver::kernel {

// One record of the kernel program, decoded.
struct NetworkFeedRecord {
    enum class Type : uint32_t {
        OutboundEstablished = 1,
        InboundEstablished = 2,
        Accepted = 3,
        Closed = 4,
        Data = 5,
    };
    Type type = Type::OutboundEstablished;
    uint32_t processId = 0;  // 0: not known
    bool ipv6 = false;
    IpAddress local;         // IPv4 in the engine's host order
    IpAddress remote;
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    FlowDirection direction = FlowDirection::Outbound;  // Data
    uint64_t bytesSent = 0;                              // Closed
    uint64_t bytesReceived = 0;                          // Closed
    std::span<const uint8_t> data;                       // Data: the segment's payload
};
// The record's fixed part, and the room a data record keeps for its payload.
inline constexpr size_t kNetworkFeedRecordSize = 72;
inline constexpr size_t kNetworkFeedDataRoom = 4096;
// nullopt for bytes that are not one whole record.
std::optional<NetworkFeedRecord> ParseNetworkFeedRecord(std::span<const uint8_t> bytes);

struct LinuxNetworkFeedOptions {
    // The cgroup v2 directory the HTTP programs are attached to; empty: the root of the
    // machine's cgroup v2 mount, found at each start (every process of the machine).
    std::string cgroupPath{};
};

class LinuxNetworkFeed {
public:
    LinuxNetworkFeed(FilteringPlatform& platform, LinuxNetworkFeedOptions options);
    ~LinuxNetworkFeed();  // Stop
    LinuxNetworkFeed(const LinuxNetworkFeed&) = delete;
    LinuxNetworkFeed& operator=(const LinuxNetworkFeed&) = delete;

    // Loads and attaches the programs and starts the reading thread: true, or false with
    // one line saying what is missing or refused in `error` (nothing left attached).
    bool Start(std::string* error);
    // Detaches everything and joins the thread; the connections still followed end.
    void Stop();
    bool Running() const { return running_; }

    // Records the kernel dropped because the ring buffer was full.
    uint64_t Dropped() const { return drops_.Total(); }

    // One decoded record, as the reading thread hands it on (exposed for the bookkeeping's
    // tests and the fuzz target).
    void Handle(const NetworkFeedRecord& record);
    // Connections followed, and inbound ones waiting for their accept.
    size_t Followed() const { return flows_.size(); }

private:
    struct Key {
        bool ipv6 = false;
        std::array<uint8_t, 16> local{};
        std::array<uint8_t, 16> remote{};
        uint16_t localPort = 0;
        uint16_t remotePort = 0;
        auto operator<=>(const Key&) const = default;
    };
    struct Flow {
        uint64_t handle = 0;  // 0: inbound, waiting for its accept
        FlowSpec spec;
        std::vector<std::pair<FlowDirection, std::vector<uint8_t>>> early;  // segments before the accept
    };
    struct Programs;

    static Key KeyOf(const NetworkFeedRecord& record);
    void Establish(Flow& flow, uint32_t processId);
    void ReadLoop();
    void CountDrops();

    NetworkSimulation engine_;
    LinuxNetworkFeedOptions options_;
    std::unique_ptr<Programs> programs_;
    std::thread reader_;
    std::atomic<bool> stopping_{false};
    bool running_ = false;
    std::map<Key, Flow> flows_;  // the reading thread's (Stop's once it has joined)
    // Segments of no connection known yet: the one that completes an inbound handshake is
    // seen before the connection is established. The newest few are kept.
    struct Unclaimed {
        Key key;
        FlowDirection direction;
        std::vector<uint8_t> bytes;
    };
    std::vector<Unclaimed> unclaimed_;
    DropReport drops_;
    uint64_t droppedSeen_ = 0;
};

}  // namespace gardelin::driver::kernel
