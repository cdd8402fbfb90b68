// DNS responses of this machine's processes, with the process that asked.
//
// The socket-address programs run in the asking process when it connects a socket to port
// 53 or sends a datagram to it: they remember the socket (its cookie) with the process id.
// The ingress program sees every packet delivered to a socket of the cgroup: a UDP datagram
// or TCP segment from port 53 to a remembered socket has its payload copied, with the asker's
// pid, into the ring buffer. Nothing is dropped or changed: every program lets all traffic
// through. A response that finds the ring buffer full is counted in `dropped`.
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

// Socket cookie -> the process id that asked on it. Least recently used sockets go first,
// so sockets that closed long ago never fill it.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 16384);
    __type(key, __u64);
    __type(value, __u32);
} askers SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 4 * 1024 * 1024);
} responses SEC(".maps");

// Responses lost to a full ring buffer.
__u64 dropped = 0;

static __always_inline void remember_asker(struct bpf_sock_addr* ctx) {
    if (ctx->user_port != bpf_htons(DNS_PORT)) return;
    __u64 cookie = bpf_get_socket_cookie(ctx);
    __u32 pid = bpf_get_current_pid_tgid() >> 32;
    bpf_map_update_elem(&askers, &cookie, &pid, BPF_ANY);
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

SEC("cgroup_skb/ingress")
int gardelin_dns_ingress(struct __sk_buff* skb) {
    __u64 cookie = bpf_get_socket_cookie(skb);
    __u32* pid = bpf_map_lookup_elem(&askers, &cookie);
    if (pid == 0) return 1;

    // The packet starts at its network header.
    __u32 l4 = 0;
    __u8 protocol = 0;
    __u8 family = 0;
    if (skb->protocol == ETH_P_IP_BE) {
        __u8 first = 0;
        if (bpf_skb_load_bytes(skb, 0, &first, 1) < 0) return 1;
        if (bpf_skb_load_bytes(skb, 9, &protocol, 1) < 0) return 1;
        l4 = (first & 0x0F) * 4;
        family = 4;
    } else if (skb->protocol == ETH_P_IPV6_BE) {
        if (bpf_skb_load_bytes(skb, 6, &protocol, 1) < 0) return 1;
        l4 = 40;
        family = 6;
    } else {
        return 1;
    }

    __u32 payload = 0;
    __be16 source = 0;
    if (protocol == IPPROTO_UDP_) {
        payload = l4 + 8;
    } else if (protocol == IPPROTO_TCP_) {
        __u8 offset = 0;
        if (bpf_skb_load_bytes(skb, l4 + 12, &offset, 1) < 0) return 1;
        payload = l4 + (offset >> 4) * 4;
    } else {
        return 1;
    }
    if (bpf_skb_load_bytes(skb, l4, &source, 2) < 0) return 1;
    if (source != bpf_htons(DNS_PORT)) return 1;
    if (skb->len <= payload) return 1;  // a bare TCP acknowledgement
    __u32 wire = skb->len - payload;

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
        bpf_skb_load_bytes(skb, payload, record->payload, length) < 0) {
        bpf_ringbuf_discard(record, 0);
        return 1;
    }
    record->pid = *pid;
    record->length = length;
    record->wire_length = wire;
    record->transport = protocol;
    record->family = family;
    record->reserved = 0;
    bpf_ringbuf_submit(record, 0);
    return 1;
}
