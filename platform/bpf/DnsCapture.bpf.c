// DNS responses of this machine's processes, with the process that asked.
//
// The socket-address programs run in the asking process when it connects a socket to port
// 53 or sends a datagram to it: they remember the socket (its cookie) with the process id.
// The egress program sees the question leave such a socket (a UDP datagram, or a TCP
// segment that starts a message, to port 53) and remembers it as asked: the socket, the
// message id, the ports, the first question's type and its name (a hash of its wire form,
// letters folded to lower case). The ingress program sees every packet delivered to a socket
// of the cgroup: a UDP datagram or TCP segment from port 53 that answers a question asked
// and not yet answered (the same socket, id, ports, type and name) has its payload copied,
// with the asker's pid, into the ring buffer, and the question is forgotten. Anything else
// from port 53 (a reply nobody asked for, a second answer, the rest of a TCP answer) is
// not handed on; such replies that look like answers are counted in `unmatched`.
//
// Each process has a budget of GARDELIN_DNS_BUDGET_PER_SECOND answers a second (as many at
// once, then one each hundredth of a second): past it, its answers are counted in its entry of
// `budgets` and not handed on, so that one process's flood costs user space nothing and never
// fills the ring buffer other processes' answers need. The first answer over budget after a
// quiet second sends the notice that the process went over. All the processes of one user
// (its id in the machine's first user namespace, which no namespace of its own changes)
// share a budget of GARDELIN_DNS_USER_BUDGET_PER_SECOND more, kept the same way in
// `user_budgets`: hundreds of processes, each within its own, cannot flood either.
//
// Nothing is dropped or changed: every program lets all traffic through. A response that
// finds the ring buffer full is counted in `dropped`.
#include "vmlinux.h"
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "platform/DnsCaptureRecord.h"

char LICENSE[] SEC("license") = "GPL";

#define DNS_PORT 53
#define ETH_P_IP_BE 0x0008   /* htons(0x0800) */
#define ETH_P_IPV6_BE 0xDD86 /* htons(0x86DD) */
#define IPPROTO_TCP_ 6
#define IPPROTO_UDP_ 17
#define DNS_HEADER 12
#define MAX_NAME_WIRE 255
// Room for the header, the longest name and the type: what a question is read from.
#define QUESTION_ROOM (DNS_HEADER + MAX_NAME_WIRE + 2)

// Socket cookie -> the process (and user) that asked on it. Least recently used sockets go
// first, so sockets that closed long ago never fill it.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 16384);
    __type(key, __u64);
    __type(value, struct gardelin_dns_asker);
} askers SEC(".maps");

struct question {
    __u64 cookie;
    __u32 name_hash;
    __u16 id;
    __u16 type;
    __u16 local_port;  // network order, as on the wire
    __u16 remote_port;
    __u32 reserved;
};

// Questions asked and not yet answered -> the process (and user) that asked. The oldest go
// first when it is full.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 16384);
    __type(key, struct question);
    __type(value, struct gardelin_dns_asker);
} questions SEC(".maps");

// Process id -> its budget. Processes not heard from for long go first.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 16384);
    __type(key, __u32);
    __type(value, struct gardelin_dns_budget);
} budgets SEC(".maps");

// User id -> the budget of all its processes together.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 4096);
    __type(key, __u32);
    __type(value, struct gardelin_dns_budget);
} user_budgets SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 4 * 1024 * 1024);
} responses SEC(".maps");

// Responses lost to a full ring buffer.
__u64 dropped = 0;
// Replies from port 53 that answered no question of their socket.
__u64 unmatched = 0;

static __always_inline void remember_asker(struct bpf_sock_addr* ctx) {
    if (ctx->user_port != bpf_htons(DNS_PORT)) return;
    __u64 cookie = bpf_get_socket_cookie(ctx);
    struct gardelin_dns_asker asker = {
        .pid = bpf_get_current_pid_tgid() >> 32, .uid = (__u32)bpf_get_current_uid_gid()};
    bpf_map_update_elem(&askers, &cookie, &asker, BPF_ANY);
}

SEC("cgroup/connect4")
int gardelin_dns_connect4(struct bpf_sock_addr* ctx) {
    remember_asker(ctx);
    return 1;
}

SEC("cgroup/connect6")
int gardelin_dns_connect6(struct bpf_sock_addr* ctx) {
    remember_asker(ctx);
    return 1;
}

SEC("cgroup/sendmsg4")
int gardelin_dns_sendmsg4(struct bpf_sock_addr* ctx) {
    remember_asker(ctx);
    return 1;
}

SEC("cgroup/sendmsg6")
int gardelin_dns_sendmsg6(struct bpf_sock_addr* ctx) {
    remember_asker(ctx);
    return 1;
}

// Where a packet's DNS message starts (past a TCP segment's length prefix), and its ports.
struct dns_packet {
    __u32 message;
    __u8 protocol;
    __u8 family;
    __be16 source;
    __be16 destination;
};

// The transport of a UDP or TCP packet that carries payload: 0, or -1 for anything else.
static __always_inline int read_transport(struct __sk_buff* skb, struct dns_packet* packet) {
    __u32 l4 = 0;
    if (skb->protocol == ETH_P_IP_BE) {
        __u8 first = 0;
        if (bpf_skb_load_bytes(skb, 0, &first, 1) < 0) return -1;
        if (bpf_skb_load_bytes(skb, 9, &packet->protocol, 1) < 0) return -1;
        l4 = (first & 0x0F) * 4;
        packet->family = 4;
    } else if (skb->protocol == ETH_P_IPV6_BE) {
        if (bpf_skb_load_bytes(skb, 6, &packet->protocol, 1) < 0) return -1;
        l4 = 40;
        packet->family = 6;
    } else {
        return -1;
    }
    __be16 ports[2] = {0, 0};
    if (bpf_skb_load_bytes(skb, l4, ports, sizeof(ports)) < 0) return -1;
    packet->source = ports[0];
    packet->destination = ports[1];
    if (packet->protocol == IPPROTO_UDP_) {
        packet->message = l4 + 8;
    } else if (packet->protocol == IPPROTO_TCP_) {
        __u8 offset = 0;
        if (bpf_skb_load_bytes(skb, l4 + 12, &offset, 1) < 0) return -1;
        packet->message = l4 + (offset >> 4) * 4;
    } else {
        return -1;
    }
    if (skb->len <= packet->message) return -1;  // a bare TCP acknowledgement
    return 0;
}

// The message's id and its first question's type and name hash into `key`, for a question
// (`response` 0) or a response (1): 0, or -1 when the bytes are no such message.
static __always_inline int read_question(struct __sk_buff* skb, __u32 at, int response, struct question* key) {
    __u8 head[QUESTION_ROOM] = {};
    if (skb->len <= at) return -1;
    __u32 available = skb->len - at;
    __u64 length = available > QUESTION_ROOM ? QUESTION_ROOM : available;
    // Checked again after the compiler may no longer fold it: the verifier must see the load
    // bounded to the buffer.
    barrier_var(length);
    if (length < DNS_HEADER + 1 + 2 || length > QUESTION_ROOM) return -1;
    if (bpf_skb_load_bytes(skb, at, head, length) < 0) return -1;
    if (((head[2] & 0x80) != 0) != (response != 0)) return -1;
    if (head[4] == 0 && head[5] == 0) return -1;  // no question
    key->id = ((__u16)head[0] << 8) | head[1];

    __u32 hash = 2166136261u;
    __u32 at_name = DNS_HEADER;
    __u32 label = 0;  // bytes left of the current label
    int ended = 0;
    for (int i = 0; i <= MAX_NAME_WIRE; i++) {
        if (at_name >= length || at_name >= QUESTION_ROOM) return -1;
        __u8 c = head[at_name];
        at_name++;
        if (label == 0) {
            if (c == 0) {
                ended = 1;
                break;
            }
            if (c > 63) return -1;  // a pointer or an unknown label form: no question's name
            label = c;
        } else {
            label--;
            if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        }
        hash = (hash ^ c) * 16777619u;
    }
    if (!ended || at_name + 2 > length || at_name + 1 >= QUESTION_ROOM) return -1;
    key->type = ((__u16)head[at_name] << 8) | head[at_name + 1];
    key->name_hash = hash;
    return 0;
}

#define NS_PER_SECOND 1000000000ull
#define BUDGET_INTERVAL_NS (NS_PER_SECOND / GARDELIN_DNS_BUDGET_PER_SECOND)
#define USER_BUDGET_INTERVAL_NS (NS_PER_SECOND / GARDELIN_DNS_USER_BUDGET_PER_SECOND)

// Whether an answer of `key` (a process, or a user) is within its budget in `map` now, one
// answer each `interval` ns and a second's worth at once; *notice says that it is the first
// over it after a quiet second. Entries are shared by the processors: a race lets an answer
// more through, never fewer.
static __always_inline int within_budget(void* map, __u32 key, __u64 interval, int* notice, __u64* over_before) {
    const __u64 now = bpf_ktime_get_ns();
    struct gardelin_dns_budget* budget = bpf_map_lookup_elem(map, &key);
    if (budget == 0) {
        struct gardelin_dns_budget fresh = {.due_ns = now + interval};
        bpf_map_update_elem(map, &key, &fresh, BPF_ANY);
        return 1;
    }
    const __u64 due = budget->due_ns > now ? budget->due_ns : now;
    if (due - now + interval <= NS_PER_SECOND) {
        budget->due_ns = due + interval;
        return 1;
    }
    *notice = budget->last_over_ns == 0 || now - budget->last_over_ns >= NS_PER_SECOND;
    *over_before = __sync_fetch_and_add(&budget->over, 1);
    budget->last_over_ns = now;
    return 0;
}

// Tells user space that the process (`kind` GARDELIN_DNS_KIND_OVER_BUDGET) or the user
// (GARDELIN_DNS_KIND_USER_OVER_BUDGET) went over its budget.
static __always_inline void tell_over(const struct gardelin_dns_asker* asker, __u16 kind, __u64 over_before) {
    struct gardelin_dns_header* over = bpf_ringbuf_reserve(&responses, sizeof(*over), 0);
    if (over == 0) {
        __sync_fetch_and_add(&dropped, 1);
        return;
    }
    *over = (struct gardelin_dns_header){
        .pid = asker->pid, .uid = asker->uid, .kind = kind, .over_before = over_before};
    bpf_ringbuf_submit(over, 0);
}

SEC("cgroup_skb/egress")
int gardelin_dns_egress(struct __sk_buff* skb) {
    struct dns_packet packet = {};
    if (read_transport(skb, &packet) < 0 || packet.destination != bpf_htons(DNS_PORT)) return 1;
    __u64 cookie = bpf_get_socket_cookie(skb);
    struct gardelin_dns_asker* found = bpf_map_lookup_elem(&askers, &cookie);
    if (found == 0) return 1;
    struct gardelin_dns_asker asker = *found;
    struct question key = {.cookie = cookie, .local_port = packet.source, .remote_port = packet.destination};
    __u32 message = packet.message + (packet.protocol == IPPROTO_TCP_ ? 2 : 0);
    if (read_question(skb, message, 0, &key) == 0) bpf_map_update_elem(&questions, &key, &asker, BPF_ANY);
    return 1;
}

SEC("cgroup_skb/ingress")
int gardelin_dns_ingress(struct __sk_buff* skb) {
    struct dns_packet packet = {};
    if (read_transport(skb, &packet) < 0 || packet.source != bpf_htons(DNS_PORT)) return 1;
    struct question key = {
        .cookie = bpf_get_socket_cookie(skb), .local_port = packet.destination, .remote_port = packet.source};
    __u32 message = packet.message + (packet.protocol == IPPROTO_TCP_ ? 2 : 0);
    if (read_question(skb, message, 1, &key) < 0) return 1;
    struct gardelin_dns_asker* found = bpf_map_lookup_elem(&questions, &key);
    if (found == 0) {
        __sync_fetch_and_add(&unmatched, 1);
        return 1;
    }
    struct gardelin_dns_asker asker = *found;
    bpf_map_delete_elem(&questions, &key);

    int notice = 0;
    __u64 over_before = 0;
    if (!within_budget(&budgets, asker.pid, BUDGET_INTERVAL_NS, &notice, &over_before)) {
        if (notice) tell_over(&asker, GARDELIN_DNS_KIND_OVER_BUDGET, over_before);
        return 1;
    }
    if (!within_budget(&user_budgets, asker.uid, USER_BUDGET_INTERVAL_NS, &notice, &over_before)) {
        if (notice) tell_over(&asker, GARDELIN_DNS_KIND_USER_OVER_BUDGET, over_before);
        return 1;
    }

    __u32 wire = skb->len - packet.message;
    struct gardelin_dns_record* record = bpf_ringbuf_reserve(&responses, sizeof(*record), 0);
    if (record == 0) {
        __sync_fetch_and_add(&dropped, 1);
        return 1;
    }
    __u64 length = wire > GARDELIN_DNS_CAPTURE_MAX_PAYLOAD ? GARDELIN_DNS_CAPTURE_MAX_PAYLOAD : wire;
    // Checked again after the compiler may no longer fold it: the verifier must see the copy
    // bounded to 1 to GARDELIN_DNS_CAPTURE_MAX_PAYLOAD.
    barrier_var(length);
    if (length < 1 || length > GARDELIN_DNS_CAPTURE_MAX_PAYLOAD ||
        bpf_skb_load_bytes(skb, packet.message, record->payload, length) < 0) {
        bpf_ringbuf_discard(record, 0);
        return 1;
    }
    record->header.pid = asker.pid;
    record->header.uid = asker.uid;
    record->header.length = length;
    record->header.wire_length = wire;
    record->header.transport = packet.protocol;
    record->header.family = packet.family;
    record->header.kind = GARDELIN_DNS_KIND_RESPONSE;
    record->header.over_before = 0;
    bpf_ringbuf_submit(record, 0);
    return 1;
}
