// The smallest program of the kind the feeds load (a cgroup socket-buffer filter that passes
// everything): loaded, never attached, to learn whether this kernel takes eBPF programs.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";

SEC("cgroup_skb/egress")
int gardelin_probe(struct __sk_buff* skb) {
    return 1;
}
