// Marks every socket that a process of the games' cgroup creates, so that policy
// routing can send a game's traffic through the tunnel from its first packet. The
// mark is set when the socket is made, before any connect or send can route it.
#include <linux/bpf.h>

#include <bpf/bpf_helpers.h>

#include "../game_mark.h"

char LICENSE[] SEC("license") = "GPL";

SEC("cgroup/sock_create")
int tk_game_mark(struct bpf_sock* sk) {
  sk->mark = TK_GAME_MARK;
  return 1;  // never refuse a game its socket
}
