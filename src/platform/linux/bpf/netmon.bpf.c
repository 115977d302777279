// Per-process TCP and UDP byte counts and the IPv4 destinations of watched
// processes, gathered in the kernel for the network monitor (the Linux side of the
// kernel network trace). Attached at the cgroup v2 root, so every process counts.
//
// Packets are seen by cgroup skb programs, which run where the current task is
// not the sender (softirq for every received packet, often for sends too). So the
// owner of each socket is recorded while a process is surely current: when it
// creates the socket, or connects or sends with an address on one made earlier.
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";

struct totals {
  __u64 received;
  __u64 sent;
};

struct dest {
  __u32 pid;
  __u32 addr;  // network order
};

// Socket cookie -> the process id that owns the socket.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 65536);
  __type(key, __u64);
  __type(value, __u32);
} owners SEC(".maps");

// Process id -> cumulative bytes; the consumer turns them into deltas.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 16384);
  __type(key, __u32);
  __type(value, struct totals);
} totals SEC(".maps");

// The watched process ids, kept in step with the monitor by the consumer.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 1024);
  __type(key, __u32);
  __type(value, __u8);
} watched SEC(".maps");

// Destinations seen since the consumer's last drain (it deletes what it read).
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 8192);
  __type(key, struct dest);
  __type(value, __u8);
} dests SEC(".maps");

static __always_inline int tcp_or_udp(__u32 protocol) {
  return protocol == IPPROTO_TCP || protocol == IPPROTO_UDP;
}

static __always_inline void own(__u64 cookie) {
  __u32 pid = bpf_get_current_pid_tgid() >> 32;
  if (pid != 0) bpf_map_update_elem(&owners, &cookie, &pid, BPF_NOEXIST);
}

SEC("cgroup/sock_create")
int tk_sock_create(struct bpf_sock *sk) {
  if (tcp_or_udp(sk->protocol)) own(bpf_get_socket_cookie(sk));
  return 1;
}

SEC("cgroup/sock_release")
int tk_sock_release(struct bpf_sock *sk) {
  __u64 cookie = bpf_get_socket_cookie(sk);
  bpf_map_delete_elem(&owners, &cookie);
  return 1;
}

static __always_inline int own_addr(struct bpf_sock_addr *ctx) {
  if (tcp_or_udp(ctx->protocol)) own(bpf_get_socket_cookie(ctx));
  return 1;
}

SEC("cgroup/connect4")
int tk_connect4(struct bpf_sock_addr *ctx) { return own_addr(ctx); }

SEC("cgroup/connect6")
int tk_connect6(struct bpf_sock_addr *ctx) { return own_addr(ctx); }

SEC("cgroup/sendmsg4")
int tk_sendmsg4(struct bpf_sock_addr *ctx) { return own_addr(ctx); }

SEC("cgroup/sendmsg6")
int tk_sendmsg6(struct bpf_sock_addr *ctx) { return own_addr(ctx); }

static __always_inline struct totals *totals_of(__u32 pid) {
  struct totals *t = bpf_map_lookup_elem(&totals, &pid);
  if (t) return t;
  struct totals zero = {};
  bpf_map_update_elem(&totals, &pid, &zero, BPF_NOEXIST);
  return bpf_map_lookup_elem(&totals, &pid);
}

static __always_inline __u32 *owner_of(struct __sk_buff *skb) {
  __u64 cookie = bpf_get_socket_cookie(skb);
  return bpf_map_lookup_elem(&owners, &cookie);
}

SEC("cgroup_skb/egress")
int tk_egress(struct __sk_buff *skb) {
  __u32 *owner = owner_of(skb);
  if (!owner) return 1;
  __u32 pid = *owner;
  struct totals *t = totals_of(pid);
  if (t) __sync_fetch_and_add(&t->sent, skb->len);
  if (skb->protocol != bpf_htons(ETH_P_IP) || !bpf_map_lookup_elem(&watched, &pid)) return 1;
  struct dest d = {.pid = pid};
  // The packet starts at its IPv4 header; the destination is at byte 16.
  if (bpf_skb_load_bytes(skb, 16, &d.addr, sizeof(d.addr)) == 0) {
    __u8 one = 1;
    bpf_map_update_elem(&dests, &d, &one, BPF_ANY);
  }
  return 1;
}

SEC("cgroup_skb/ingress")
int tk_ingress(struct __sk_buff *skb) {
  __u32 *owner = owner_of(skb);
  if (!owner) return 1;
  struct totals *t = totals_of(*owner);
  if (t) __sync_fetch_and_add(&t->received, skb->len);
  return 1;
}
