// Network isolation in the kernel, for the processes of one cgroup (and its descendants).
//
// While `isolate` is set, traffic passes only when it is loopback, DNS (UDP port 53 on either
// side), DHCP (IPv4 UDP between ports 67 and 68), IPv6 neighbour discovery (without which no
// IPv6 DNS server can be reached), the agent's or the driver's own, or to and from an IPv4
// address of the active exclusion list (address AND mask equal to the entry's address).
// Everything else, IPv6 included, is refused.
//
// Loopback is judged by where traffic goes, never by the source address a sender wrote: a
// connect or send to 127.0.0.0/8 (or from a socket bound to the very address it reaches),
// and an IPv4 packet that leaves or arrives by the loopback device, which is how this
// machine talks to its own addresses. A packet claiming 127.0.0.1 as its source on its way
// out of another device is not loopback.
//
// Connects and unconnected sends are refused at once (the caller sees EPERM); the socket
// buffer filters drop every other packet of the cgroup's sockets (connections made before
// isolation began, inbound connections and datagrams, raw sockets opened before). New raw
// sockets of either internet family are refused at creation: they write their own headers.
// Packet sockets (AF_PACKET) run no cgroup program at all, so what a process with
// CAP_NET_RAW sends through one is beyond these programs.
//
// Own traffic: the process ids of the agent and the driver are in `own_pids`. A socket one
// of them binds, connects or sends on is marked in `own_sockets`; the mark passes to the
// sockets a marked listener accepts. User space marks the sockets they held before.
//
// User space writes the state straight into this program's memory: the entries of the
// half of the exclusion arrays not in use, its count, then `active_half`.
#include "vmlinux.h"
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";

#define MAX_EXCLUSIONS 4096
#define MAX_OWN_PIDS 8
#define ETH_P_IP_VALUE 0x0800
#define ETH_P_IPV6_VALUE 0x86DD
#define PROTO_TCP 6
#define PROTO_UDP 17
#define PROTO_ICMPV6 58
#define PORT_DNS 53
#define PORT_DHCP_SERVER 67
#define PORT_DHCP_CLIENT 68
#define SOCKET_RAW 3
// The loopback device has this index in every network namespace.
#define LOOPBACK_IFINDEX 1

volatile __u32 isolate;
volatile __u32 active_half;
volatile __u32 exclusion_count[2];
// Host order; the addresses already ANDed with their masks.
__u32 exclusion_address[2][MAX_EXCLUSIONS];
__u32 exclusion_mask[2][MAX_EXCLUSIONS];
volatile __u32 own_pids[MAX_OWN_PIDS];

struct {
    __uint(type, BPF_MAP_TYPE_SK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC | BPF_F_CLONE);
    __type(key, int);
    __type(value, __u32);
} own_sockets SEC(".maps");

struct match_context {
    __u32 address;
    __u32 half;
    __u32 count;
    int found;
};

static long match_entry(__u64 index, void* data) {
    struct match_context* match = data;
    if (index >= match->count || index >= MAX_EXCLUSIONS) return 1;
    const __u32 half = match->half & 1;
    if ((match->address & exclusion_mask[half][index]) == exclusion_address[half][index]) {
        match->found = 1;
        return 1;
    }
    return 0;
}

// `address` in host order.
static int excluded(__u32 address) {
    struct match_context match = {.address = address, .half = active_half & 1};
    match.count = exclusion_count[match.half];
    if (match.count > MAX_EXCLUSIONS) match.count = MAX_EXCLUSIONS;
    if (match.count == 0) return 0;
    bpf_loop(match.count, match_entry, &match, 0);
    return match.found;
}

static int loopback4(__u32 address) {
    return (address >> 24) == 127;
}

static int dhcp_pair(__u16 a, __u16 b) {
    return (a == PORT_DHCP_SERVER && b == PORT_DHCP_CLIENT) || (a == PORT_DHCP_CLIENT && b == PORT_DHCP_SERVER);
}

// The rule for IPv4 traffic that is not loopback; the remote address and the ports in host
// order (ports 0 when none).
static int allowed4(__u8 protocol, __u32 remote, __u16 local_port, __u16 remote_port) {
    if (protocol == PROTO_UDP) {
        if (local_port == PORT_DNS || remote_port == PORT_DNS) return 1;
        if (dhcp_pair(local_port, remote_port)) return 1;
    }
    return excluded(remote);
}

static int allowed6(__u8 protocol, __u16 local_port, __u16 remote_port, __u8 icmp_type) {
    if (protocol == PROTO_UDP && (local_port == PORT_DNS || remote_port == PORT_DNS)) return 1;
    // Router and neighbour solicitations and advertisements, and redirects.
    return protocol == PROTO_ICMPV6 && icmp_type >= 133 && icmp_type <= 137;
}

static int own_process(void) {
    const __u32 tgid = bpf_get_current_pid_tgid() >> 32;
    for (int i = 0; i < MAX_OWN_PIDS; i++) {
        const __u32 pid = own_pids[i];
        if (pid != 0 && pid == tgid) return 1;
    }
    return 0;
}

static int own_socket(struct bpf_sock* sk) {
    if (!sk) return 0;
    return bpf_sk_storage_get(&own_sockets, sk, 0, 0) != 0;
}

// In a socket call: the agent's and the driver's sockets are marked and pass.
static int own_call(struct bpf_sock_addr* ctx) {
    if (!own_process()) return 0;
    struct bpf_sock* sk = ctx->sk;
    if (sk) {
        __u32* mark = bpf_sk_storage_get(&own_sockets, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
        if (mark) *mark = 1;
    }
    return 1;
}

static __u16 bound_port(struct bpf_sock_addr* ctx) {
    struct bpf_sock* sk = ctx->sk;
    return sk ? (__u16)sk->src_port : 0;  // host order
}

static __u32 bound_address4(struct bpf_sock_addr* ctx) {
    struct bpf_sock* sk = ctx->sk;
    return sk ? bpf_ntohl(sk->src_ip4) : 0;
}

// A call to reach `remote` from the local address `local` (0 when none is chosen yet):
// loopback when it goes to 127.0.0.0/8 or to the very address the socket is bound to.
static int allowed_call4(__u8 protocol, __u32 local, __u32 remote, __u16 local_port, __u16 remote_port) {
    if (loopback4(remote) || (local != 0 && local == remote)) return 1;
    return allowed4(protocol, remote, local_port, remote_port);
}

static int decide_call4(struct bpf_sock_addr* ctx, __u32 local) {
    if (!isolate || own_call(ctx)) return 1;
    const __u32 remote = bpf_ntohl(ctx->user_ip4);
    const __u16 remote_port = bpf_ntohs((__u16)ctx->user_port);
    return allowed_call4((__u8)ctx->protocol, local, remote, bound_port(ctx), remote_port);
}

static int decide_call6(struct bpf_sock_addr* ctx) {
    if (!isolate || own_call(ctx)) return 1;
    const __u16 remote_port = bpf_ntohs((__u16)ctx->user_port);
    // A dual-stack socket reaching an IPv4 address (::ffff:a.b.c.d) is IPv4 traffic.
    if (ctx->user_ip6[0] == 0 && ctx->user_ip6[1] == 0 && ctx->user_ip6[2] == bpf_htonl(0xFFFF)) {
        return allowed_call4((__u8)ctx->protocol, 0, bpf_ntohl(ctx->user_ip6[3]), bound_port(ctx), remote_port);
    }
    return allowed6((__u8)ctx->protocol, bound_port(ctx), remote_port, 0);
}

SEC("cgroup/bind4")
int gardelin_isolation_bind4(struct bpf_sock_addr* ctx) {
    (void)own_call(ctx);
    return 1;
}

SEC("cgroup/bind6")
int gardelin_isolation_bind6(struct bpf_sock_addr* ctx) {
    (void)own_call(ctx);
    return 1;
}

SEC("cgroup/connect4")
int gardelin_isolation_connect4(struct bpf_sock_addr* ctx) {
    return decide_call4(ctx, bound_address4(ctx)) ? 1 : 0;
}

SEC("cgroup/connect6")
int gardelin_isolation_connect6(struct bpf_sock_addr* ctx) {
    return decide_call6(ctx) ? 1 : 0;
}

SEC("cgroup/sendmsg4")
int gardelin_isolation_sendmsg4(struct bpf_sock_addr* ctx) {
    __u32 local = bpf_ntohl(ctx->msg_src_ip4);
    if (local == 0) local = bound_address4(ctx);
    return decide_call4(ctx, local) ? 1 : 0;
}

SEC("cgroup/sendmsg6")
int gardelin_isolation_sendmsg6(struct bpf_sock_addr* ctx) {
    return decide_call6(ctx) ? 1 : 0;
}

// A packet of a socket in the cgroup; `egress` says which way.
static int decide_packet(struct __sk_buff* skb, int egress) {
    if (!isolate) return 1;
    struct bpf_sock* sk = skb->sk;
    if (sk) {
        sk = bpf_sk_fullsock(sk);
        if (sk && own_socket(sk)) return 1;
    }

    __u16 ports[2] = {0, 0};  // source, destination (network order)
    if (skb->protocol == bpf_htons(ETH_P_IP_VALUE)) {
        struct iphdr ip;
        if (bpf_skb_load_bytes(skb, 0, &ip, sizeof(ip)) != 0) return 0;
        const __u32 header = (__u32)ip.ihl * 4;
        const int first_fragment = (bpf_ntohs(ip.frag_off) & 0x1FFF) == 0;
        if ((ip.protocol == PROTO_TCP || ip.protocol == PROTO_UDP) && first_fragment && header >= sizeof(ip)) {
            if (bpf_skb_load_bytes(skb, header, ports, sizeof(ports)) != 0) return 0;
        }
        // The machine's own addresses are reached through the loopback device, whatever
        // the header says.
        if (skb->ifindex == LOOPBACK_IFINDEX) return 1;
        const __u32 source = bpf_ntohl(ip.saddr);
        const __u32 destination = bpf_ntohl(ip.daddr);
        const __u16 source_port = bpf_ntohs(ports[0]);
        const __u16 destination_port = bpf_ntohs(ports[1]);
        return egress ? allowed4(ip.protocol, destination, source_port, destination_port)
                      : allowed4(ip.protocol, source, destination_port, source_port);
    }
    if (skb->protocol == bpf_htons(ETH_P_IPV6_VALUE)) {
        struct ipv6hdr ip;
        if (bpf_skb_load_bytes(skb, 0, &ip, sizeof(ip)) != 0) return 0;
        __u8 icmp_type = 0;
        // Extension headers are not followed: such a packet is neither DNS nor discovery.
        if (ip.nexthdr == PROTO_TCP || ip.nexthdr == PROTO_UDP) {
            if (bpf_skb_load_bytes(skb, sizeof(ip), ports, sizeof(ports)) != 0) return 0;
        } else if (ip.nexthdr == PROTO_ICMPV6) {
            if (bpf_skb_load_bytes(skb, sizeof(ip), &icmp_type, 1) != 0) return 0;
        }
        const __u16 source_port = bpf_ntohs(ports[0]);
        const __u16 destination_port = bpf_ntohs(ports[1]);
        return egress ? allowed6(ip.nexthdr, source_port, destination_port, icmp_type)
                      : allowed6(ip.nexthdr, destination_port, source_port, icmp_type);
    }
    return 0;
}

SEC("cgroup_skb/egress")
int gardelin_isolation_egress(struct __sk_buff* skb) {
    return decide_packet(skb, 1) ? 1 : 0;
}

SEC("cgroup_skb/ingress")
int gardelin_isolation_ingress(struct __sk_buff* skb) {
    return decide_packet(skb, 0) ? 1 : 0;
}

// A new socket of the cgroup, either internet family.
SEC("cgroup/sock_create")
int gardelin_isolation_socket(struct bpf_sock* sk) {
    if (!isolate || own_process()) return 1;
    return sk->type == SOCKET_RAW ? 0 : 1;
}
