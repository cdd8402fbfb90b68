// The machine's TCP connections for the driver's network feed (LinuxNetworkFeed).
//
// Records, one ring-buffer entry each (struct gardelin_net_record, the layout the feed
// decodes):
// - OUTBOUND_ESTABLISHED: SYN_SENT -> ESTABLISHED, with the process that connected. The
//   established transition runs in softirq context, so the process is taken earlier, at the
//   SYN_SENT transition, which runs in the connecting process (tcp_v4_connect and its IPv6
//   twin), and kept by socket until then.
// - INBOUND_ESTABLISHED: SYN_RECV -> ESTABLISHED of an accepted child socket; no process yet.
// - ACCEPTED: accept() or accept4() returned a TCP socket to a process: its endpoints and
//   the accepting process (which names the inbound connection).
// - CLOSED: an established connection reached CLOSE, with its payload byte counts.
// - DATA: a TCP segment of the watched cgroup whose payload (8 to 2,399 bytes) starts like
//   an HTTP request line; its payload follows the record. Only the first bytes are tested
//   here; the feed decides.
//
// Endpoints: IPv4 as its 4 bytes in network order in the first bytes of the address, IPv6 as
// 16 bytes; an IPv6 socket talking to an IPv4-mapped address is reported as IPv4, as its
// packets are. Ports in host order.
//
// A full ring buffer drops the record and counts it in `dropped`, which the feed reads.
#include "vmlinux.h"
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

char LICENSE[] SEC("license") = "GPL";

#define GARDELIN_AF_INET 2
#define GARDELIN_AF_INET6 10
#define GARDELIN_IPPROTO_TCP 6

#define GARDELIN_TCP_ESTABLISHED 1
#define GARDELIN_TCP_SYN_SENT 2
#define GARDELIN_TCP_SYN_RECV 3
#define GARDELIN_TCP_CLOSE 7
#define GARDELIN_TCP_LISTEN 10

#define RECORD_OUTBOUND_ESTABLISHED 1
#define RECORD_INBOUND_ESTABLISHED 2
#define RECORD_ACCEPTED 3
#define RECORD_CLOSED 4
#define RECORD_DATA 5

#define DIRECTION_INBOUND 1
#define DIRECTION_OUTBOUND 2

// The largest payload looked at, and the room a data record keeps for it.
#define DATA_LIMIT 2399
#define DATA_ROOM 4096
#define DATA_MINIMUM 8

#if defined(__TARGET_ARCH_x86)
#define SYSCALL_ACCEPT 43
#define SYSCALL_ACCEPT4 288
#elif defined(__TARGET_ARCH_arm64)
#define SYSCALL_ACCEPT 202
#define SYSCALL_ACCEPT4 242
#else
#error "the accept syscall numbers of this architecture are not known"
#endif

struct gardelin_net_record {
    __u32 type;
    __u32 process_id;  // the thread group; 0 when unknown
    __u16 ipv6;
    __u16 direction;  // DATA only
    __u16 local_port;
    __u16 remote_port;
    __u8 local[16];
    __u8 remote[16];
    __u64 bytes_sent;      // CLOSED only
    __u64 bytes_received;  // CLOSED only
    __u32 length;          // DATA: payload bytes that follow
    __u32 reserved;
};

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 1 << 22);
} records SEC(".maps");

// Connecting sockets (by address) and the process that connected them.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 65536);
    __type(key, __u64);
    __type(value, __u32);
} connecting SEC(".maps");

__u64 dropped = 0;

static __always_inline struct gardelin_net_record* reserve(__u64 size) {
    struct gardelin_net_record* record = bpf_ringbuf_reserve(&records, size, 0);
    if (!record) __sync_fetch_and_add(&dropped, 1);
    return record;
}

static __always_inline int is_v4_mapped(const __u8* a) {
    const __u32* words = (const __u32*)a;
    return words[0] == 0 && words[1] == 0 && words[2] == bpf_htonl(0x0000FFFF);
}

// The endpoints of a socket; 0 when it is not a TCP socket of IPv4 or IPv6.
static __always_inline int read_endpoints(struct sock* sk, struct gardelin_net_record* record) {
    if (BPF_CORE_READ(sk, sk_protocol) != GARDELIN_IPPROTO_TCP) return 0;
    const __u16 family = BPF_CORE_READ(sk, __sk_common.skc_family);
    // The source port as the packets carry it: the bound port (skc_num) is already given
    // back, and zeroed, when the CLOSE transition is traced.
    record->local_port = bpf_ntohs(BPF_CORE_READ((struct inet_sock*)sk, inet_sport));
    record->remote_port = bpf_ntohs(BPF_CORE_READ(sk, __sk_common.skc_dport));
    if (family == GARDELIN_AF_INET) {
        record->ipv6 = 0;
        __u32 local = BPF_CORE_READ(sk, __sk_common.skc_rcv_saddr);
        __u32 remote = BPF_CORE_READ(sk, __sk_common.skc_daddr);
        __builtin_memcpy(record->local, &local, 4);
        __builtin_memcpy(record->remote, &remote, 4);
        return 1;
    }
    if (family != GARDELIN_AF_INET6) return 0;
    __u8 local[16];
    __u8 remote[16];
    BPF_CORE_READ_INTO(&local, sk, __sk_common.skc_v6_rcv_saddr.in6_u.u6_addr8);
    BPF_CORE_READ_INTO(&remote, sk, __sk_common.skc_v6_daddr.in6_u.u6_addr8);
    if (is_v4_mapped(remote)) {
        record->ipv6 = 0;
        __builtin_memcpy(record->local, &local[12], 4);
        __builtin_memcpy(record->remote, &remote[12], 4);
        return 1;
    }
    record->ipv6 = 1;
    __builtin_memcpy(record->local, local, 16);
    __builtin_memcpy(record->remote, remote, 16);
    return 1;
}

static __always_inline void clear(struct gardelin_net_record* record) {
    __builtin_memset(record, 0, sizeof(*record));
}

// raw tracepoint sock:inet_sock_set_state (const struct sock *sk, int oldstate, int newstate)
SEC("raw_tp/inet_sock_set_state")
int gardelin_net_state(struct bpf_raw_tracepoint_args* ctx) {
    struct sock* sk = (struct sock*)ctx->args[0];
    const int old_state = (int)ctx->args[1];
    const int new_state = (int)ctx->args[2];
    __u64 key = (__u64)sk;

    if (new_state == GARDELIN_TCP_SYN_SENT) {
        if (BPF_CORE_READ(sk, sk_protocol) != GARDELIN_IPPROTO_TCP) return 0;
        __u32 process = bpf_get_current_pid_tgid() >> 32;
        bpf_map_update_elem(&connecting, &key, &process, BPF_ANY);
        return 0;
    }
    __u32 type = 0;
    __u32 process = 0;
    if (new_state == GARDELIN_TCP_ESTABLISHED && old_state == GARDELIN_TCP_SYN_SENT) {
        type = RECORD_OUTBOUND_ESTABLISHED;
        __u32* owner = bpf_map_lookup_elem(&connecting, &key);
        if (owner) process = *owner;
        bpf_map_delete_elem(&connecting, &key);
    } else if (new_state == GARDELIN_TCP_ESTABLISHED && old_state == GARDELIN_TCP_SYN_RECV) {
        type = RECORD_INBOUND_ESTABLISHED;
    } else if (new_state == GARDELIN_TCP_CLOSE) {
        if (old_state == GARDELIN_TCP_SYN_SENT) {
            bpf_map_delete_elem(&connecting, &key);
            return 0;
        }
        if (old_state == GARDELIN_TCP_SYN_RECV || old_state == GARDELIN_TCP_LISTEN ||
            old_state == GARDELIN_TCP_CLOSE) {
            return 0;
        }
        type = RECORD_CLOSED;
    } else {
        return 0;
    }

    struct gardelin_net_record record;
    clear(&record);
    if (!read_endpoints(sk, &record)) return 0;
    record.type = type;
    record.process_id = process;
    if (type == RECORD_CLOSED) {
        struct tcp_sock* tp = (struct tcp_sock*)sk;
        // Payload bytes: sent once each (retransmissions left out), received in order. A
        // FIN that came in (SOCK_DONE, set on its arrival) took one sequence number, which
        // the receive count holds too.
        const __u64 sent = BPF_CORE_READ(tp, bytes_sent);
        const __u64 retransmitted = BPF_CORE_READ(tp, bytes_retrans);
        __u64 received = BPF_CORE_READ(tp, bytes_received);
        const unsigned long flags = BPF_CORE_READ(sk, __sk_common.skc_flags);
        const unsigned long done = 1UL << bpf_core_enum_value(enum sock_flags, SOCK_DONE);
        if ((flags & done) && received > 0) received -= 1;
        record.bytes_sent = sent > retransmitted ? sent - retransmitted : 0;
        record.bytes_received = received;
    }
    struct gardelin_net_record* out = reserve(sizeof(record));
    if (!out) return 0;
    __builtin_memcpy(out, &record, sizeof(record));
    bpf_ringbuf_submit(out, 0);
    return 0;
}

// raw tracepoint sys_exit (struct pt_regs *regs, long ret): accept and accept4 only.
SEC("raw_tp/sys_exit")
int gardelin_net_accept(struct bpf_raw_tracepoint_args* ctx) {
    const long ret = (long)ctx->args[1];
    if (ret < 0) return 0;
    struct pt_regs* regs = (struct pt_regs*)ctx->args[0];
#if defined(__TARGET_ARCH_x86)
    const long number = BPF_CORE_READ(regs, orig_ax);
#else
    const long number = BPF_CORE_READ(regs, syscallno);
#endif
    if (number != SYSCALL_ACCEPT && number != SYSCALL_ACCEPT4) return 0;

    struct task_struct* task = (struct task_struct*)bpf_get_current_task();
    struct fdtable* table = BPF_CORE_READ(task, files, fdt);
    if (!table) return 0;
    const unsigned int limit = BPF_CORE_READ(table, max_fds);
    if ((unsigned long)ret >= limit) return 0;
    struct file** files = BPF_CORE_READ(table, fd);
    struct file* file = 0;
    if (bpf_probe_read_kernel(&file, sizeof(file), &files[ret]) != 0 || !file) return 0;
    struct socket* socket = (struct socket*)BPF_CORE_READ(file, private_data);
    if (!socket) return 0;
    struct sock* sk = BPF_CORE_READ(socket, sk);
    if (!sk) return 0;

    struct gardelin_net_record record;
    clear(&record);
    if (!read_endpoints(sk, &record)) return 0;
    record.type = RECORD_ACCEPTED;
    record.process_id = bpf_get_current_pid_tgid() >> 32;
    struct gardelin_net_record* out = reserve(sizeof(record));
    if (!out) return 0;
    __builtin_memcpy(out, &record, sizeof(record));
    bpf_ringbuf_submit(out, 0);
    return 0;
}

struct data_record {
    struct gardelin_net_record head;
    __u8 data[DATA_ROOM];
};

static __always_inline int looks_like_request(const __u8* b) {
    // "GET ", "POST ", "PUT ", "HEAD ", "DELETE ", "TRACE ", "CONNECT ": their first four bytes.
    return (b[0] == 'G' && b[1] == 'E' && b[2] == 'T' && b[3] == ' ') ||
           (b[0] == 'P' && b[1] == 'O' && b[2] == 'S' && b[3] == 'T') ||
           (b[0] == 'P' && b[1] == 'U' && b[2] == 'T' && b[3] == ' ') ||
           (b[0] == 'H' && b[1] == 'E' && b[2] == 'A' && b[3] == 'D') ||
           (b[0] == 'D' && b[1] == 'E' && b[2] == 'L' && b[3] == 'E') ||
           (b[0] == 'T' && b[1] == 'R' && b[2] == 'A' && b[3] == 'C') ||
           (b[0] == 'C' && b[1] == 'O' && b[2] == 'N' && b[3] == 'N');
}

static __always_inline int inspect(struct __sk_buff* skb, __u16 direction) {
    __u8 first = 0;
    if (bpf_skb_load_bytes(skb, 0, &first, 1) != 0) return 1;
    struct gardelin_net_record head;
    clear(&head);
    __u32 offset = 0;
    __u8 src[16];
    __u8 dst[16];
    __builtin_memset(src, 0, sizeof(src));
    __builtin_memset(dst, 0, sizeof(dst));
    if ((first >> 4) == 4) {
        struct iphdr ip;
        if (bpf_skb_load_bytes(skb, 0, &ip, sizeof(ip)) != 0) return 1;
        if (ip.protocol != GARDELIN_IPPROTO_TCP) return 1;
        if (ip.frag_off & bpf_htons(0x3FFF)) return 1;  // a fragment: not the start of a segment
        offset = (__u32)ip.ihl * 4;
        __builtin_memcpy(src, &ip.saddr, 4);
        __builtin_memcpy(dst, &ip.daddr, 4);
    } else if ((first >> 4) == 6) {
        struct ipv6hdr ip6;
        if (bpf_skb_load_bytes(skb, 0, &ip6, sizeof(ip6)) != 0) return 1;
        if (ip6.nexthdr != GARDELIN_IPPROTO_TCP) return 1;
        offset = sizeof(ip6);
        __builtin_memcpy(src, &ip6.saddr, 16);
        __builtin_memcpy(dst, &ip6.daddr, 16);
        head.ipv6 = 1;
    } else {
        return 1;
    }
    struct tcphdr tcp;
    if (bpf_skb_load_bytes(skb, offset, &tcp, sizeof(tcp)) != 0) return 1;
    offset += (__u32)tcp.doff * 4;
    if (offset >= skb->len) return 1;
    const __u32 length = skb->len - offset;
    if (length < DATA_MINIMUM || length > DATA_LIMIT) return 1;
    __u8 start[4];
    if (bpf_skb_load_bytes(skb, offset, start, sizeof(start)) != 0) return 1;
    if (!looks_like_request(start)) return 1;

    head.type = RECORD_DATA;
    head.direction = direction;
    head.length = length;
    if (direction == DIRECTION_OUTBOUND) {
        __builtin_memcpy(head.local, src, 16);
        __builtin_memcpy(head.remote, dst, 16);
        head.local_port = bpf_ntohs(tcp.source);
        head.remote_port = bpf_ntohs(tcp.dest);
    } else {
        __builtin_memcpy(head.local, dst, 16);
        __builtin_memcpy(head.remote, src, 16);
        head.local_port = bpf_ntohs(tcp.dest);
        head.remote_port = bpf_ntohs(tcp.source);
    }
    struct data_record* out = (struct data_record*)reserve(sizeof(struct data_record));
    if (!out) return 1;
    __builtin_memcpy(&out->head, &head, sizeof(head));
    // The verifier must see the bound on the very register the helper gets.
    __u64 copy = length;
    barrier_var(copy);
    copy &= DATA_ROOM - 1;
    if (copy == 0 || bpf_skb_load_bytes(skb, offset, out->data, copy) != 0) {
        bpf_ringbuf_discard(out, 0);
        return 1;
    }
    bpf_ringbuf_submit(out, 0);
    return 1;
}

SEC("cgroup_skb/egress")
int gardelin_net_egress(struct __sk_buff* skb) {
    return inspect(skb, DIRECTION_OUTBOUND);
}

SEC("cgroup_skb/ingress")
int gardelin_net_ingress(struct __sk_buff* skb) {
    return inspect(skb, DIRECTION_INBOUND);
}
