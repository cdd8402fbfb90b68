#include "platform/DnsCapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <thread>
#include <utility>

#include "platform/BpfSupport.h"
#include "platform/NamedThread.h"

#if GARDELIN_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/types.h>
#include <time.h>

#include "DnsCapture.skel.h"
#include "platform/DnsCaptureRecord.h"
#endif

namespace gardelin::Platform {

#if GARDELIN_HAVE_BPF
static_assert(DnsCapture::kMaxPayload == GARDELIN_DNS_CAPTURE_MAX_PAYLOAD);
static_assert(DnsCapture::kBudgetPerSecond == GARDELIN_DNS_BUDGET_PER_SECOND);
static_assert(DnsCapture::kUserBudgetPerSecond == GARDELIN_DNS_USER_BUDGET_PER_SECOND);

namespace {
// How long the reader waits for a record before it looks at the drop count and the stop flag.
constexpr int kPollMs = 100;
}  // namespace
#endif

struct DnsCapture::State {
#if GARDELIN_HAVE_BPF
    ::DnsCapture* skeleton = nullptr;
    ring_buffer* ring = nullptr;
    bpf_link* links[6] = {};
#endif
    int cgroup = -1;
    std::atomic<bool> stop{false};
    std::thread reader;
    Sinks sinks;
    uint64_t toldDrops = 0;

    void Release() {
#if GARDELIN_HAVE_BPF
        if (ring != nullptr) ring_buffer__free(ring);
        ring = nullptr;
        for (bpf_link*& link : links) {
            if (link != nullptr) bpf_link__destroy(link);
            link = nullptr;
        }
        if (skeleton != nullptr) ::DnsCapture__destroy(skeleton);
        skeleton = nullptr;
#endif
        if (cgroup >= 0) ::close(cgroup);
        cgroup = -1;
    }

#if GARDELIN_HAVE_BPF
    static int OnRecord(void* context, void* data, size_t size) {
        auto* self = static_cast<State*>(context);
        if (size < sizeof(gardelin_dns_header)) return 0;
        const auto* header = static_cast<const gardelin_dns_header*>(data);
        if (header->kind == GARDELIN_DNS_KIND_OVER_BUDGET) {
            if (self->sinks.overBudget) self->sinks.overBudget(header->pid, header->over_before);
            return 0;
        }
        if (header->kind == GARDELIN_DNS_KIND_USER_OVER_BUDGET) {
            if (self->sinks.userOverBudget) self->sinks.userOverBudget(header->uid, header->over_before);
            return 0;
        }
        if (header->kind != GARDELIN_DNS_KIND_RESPONSE || size < sizeof(gardelin_dns_record)) return 0;
        const auto* record = static_cast<const gardelin_dns_record*>(data);
        Response response;
        response.pid = header->pid;
        response.tcp = header->transport == GARDELIN_DNS_TRANSPORT_TCP;
        response.family = header->family;
        response.wireLength = header->wire_length;
        const size_t length = header->length <= kMaxPayload ? header->length : kMaxPayload;
        response.payload = std::span<const uint8_t>(record->payload, length);
        if (self->sinks.responses) self->sinks.responses(response);
        return 0;
    }

    void TellDrops() {
        const uint64_t total = __atomic_load_n(&skeleton->bss->dropped, __ATOMIC_RELAXED);
        if (total != toldDrops) {
            toldDrops = total;
            if (sinks.drops) sinks.drops(total);
        }
    }

    void Read() {
        while (!stop.load(std::memory_order_acquire)) {
            (void)ring_buffer__poll(ring, kPollMs);
            TellDrops();
            if (sinks.tick) sinks.tick();
        }
        (void)ring_buffer__consume(ring);
        TellDrops();
    }
#endif
};

DnsCapture::DnsCapture() : state_(std::make_unique<State>()) {}

DnsCapture::~DnsCapture() {
    Stop();
}

bool DnsCapture::Running() const {
    return state_->reader.joinable();
}

uint64_t DnsCapture::Unmatched() const {
#if GARDELIN_HAVE_BPF
    if (state_->skeleton != nullptr) return __atomic_load_n(&state_->skeleton->bss->unmatched, __ATOMIC_RELAXED);
#endif
    return 0;
}

#if GARDELIN_HAVE_BPF
namespace {
// The budget of `key` in the budget map `map`.
bool ReadBudget(const bpf_map* map, uint32_t key, DnsCapture::Budget* out) {
    gardelin_dns_budget budget{};
    if (out == nullptr || bpf_map_lookup_elem(bpf_map__fd(map), &key, &budget) != 0) return false;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);  // the programs' clock
    const uint64_t nowNs = static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
    out->over = budget.over;
    out->quietMs = nowNs > budget.last_over_ns ? (nowNs - budget.last_over_ns) / 1000000 : 0;
    return true;
}
}  // namespace
#endif

bool DnsCapture::BudgetOf(uint32_t pid, Budget* out) const {
#if GARDELIN_HAVE_BPF
    return state_->skeleton != nullptr && ReadBudget(state_->skeleton->maps.budgets, pid, out);
#else
    (void)pid;
    (void)out;
    return false;
#endif
}

bool DnsCapture::BudgetOfUser(uint32_t uid, Budget* out) const {
#if GARDELIN_HAVE_BPF
    return state_->skeleton != nullptr && ReadBudget(state_->skeleton->maps.user_budgets, uid, out);
#else
    (void)uid;
    (void)out;
    return false;
#endif
}

bool DnsCapture::Start(const std::string& cgroupPath, Sinks sinks, std::string* missing) {
    std::string ignored;
    if (missing == nullptr) missing = &ignored;
    if (Running()) {
        *missing = "the DNS capture runs already";
        return false;
    }
    if (!Bpf::Check(missing)) return false;
#if !GARDELIN_HAVE_BPF
    (void)cgroupPath;
    (void)sinks;
    return false;
#else
    State& state = *state_;
    state.cgroup = ::open(cgroupPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (state.cgroup < 0) {
        *missing = "the cgroup " + cgroupPath + " for the DNS capture: " + std::strerror(errno);
        return false;
    }
    Bpf::Prepare();
    state.skeleton = ::DnsCapture__open_and_load();
    if (state.skeleton == nullptr) {
        *missing = std::string("the kernel refused the DNS capture programs: ") + std::strerror(errno);
        state.Release();
        return false;
    }
    bpf_program* programs[6] = {state.skeleton->progs.gardelin_dns_connect4, state.skeleton->progs.gardelin_dns_connect6,
                                state.skeleton->progs.gardelin_dns_sendmsg4, state.skeleton->progs.gardelin_dns_sendmsg6,
                                state.skeleton->progs.gardelin_dns_egress,   state.skeleton->progs.gardelin_dns_ingress};
    static_assert(std::size(programs) == sizeof(State::links) / sizeof(State::links[0]));
    for (size_t i = 0; i < std::size(programs); ++i) {
        state.links[i] = bpf_program__attach_cgroup(programs[i], state.cgroup);
        if (state.links[i] == nullptr) {
            *missing = std::string("the DNS capture program ") + bpf_program__name(programs[i]) +
                       " could not attach to " + cgroupPath + ": " + std::strerror(errno);
            state.links[i] = nullptr;
            state.Release();
            return false;
        }
    }
    state.ring = ring_buffer__new(bpf_map__fd(state.skeleton->maps.responses), &State::OnRecord, &state, nullptr);
    if (state.ring == nullptr) {
        *missing = std::string("the DNS capture's ring buffer: ") + std::strerror(errno);
        state.Release();
        return false;
    }
    state.sinks = std::move(sinks);
    state.toldDrops = 0;
    state.stop.store(false, std::memory_order_release);
    try {
        state.reader = StartNamedThread("DnsCapture", [&state] { state.Read(); });
    } catch (const std::system_error& error) {
        *missing = std::string("the DNS capture's reader thread: ") + error.what();
        state.Release();
        return false;
    }
    return true;
#endif
}

void DnsCapture::Stop() {
    State& state = *state_;
    state.stop.store(true, std::memory_order_release);
    JoinIfStarted(state.reader);
    state.Release();
    state.sinks = {};
}

}  // namespace gardelin::Platform
