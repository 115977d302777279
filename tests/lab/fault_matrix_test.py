#!/usr/bin/env python3
"""The boost's fault matrix, for real: the desktop app in the lab's client host
(lab/desktop_lab.py) boosts a game, the lab breaks one thing, and the page's trace
says how the app took it: its phases, its notices (every notice shows as a toast,
and the trace carries the toasts on screen), and the lines it logged. After the
boost ends nothing may be left in the client host: no "trelk" link, no route of
protocol 116, no wireguard-go.

Each row runs in a lab of its own, so a failure names its row:

    fault_matrix_test.py BUILD_DIR ROW     (ROW: one of ROWS below, or "all")

Exit 0 passed, 1 failed, 77 skipped (a capability this machine lacks).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "lab"))
import desktop_lab as dl  # noqa: E402

SWITCHED = "Узел переключён"
NODE_DOWN = "Узел недоступен"
NOT_STARTED = "Ускорение не включилось"
# Game mode follows the boost's start and end with notices of its own, which come
# whenever its work finishes; they say nothing about the fault.
GAME_MODE = ("Игровой режим включён", "Игровой режим не включился", "Настройки ПК вернули")
# Lines the page logs when tunnel_learn fails or stalls (boost/native.ts, Poll).
LEARN_LOG = "boost: tunnel_learn"
# Protocol number of the routes the tunnel adds.
ROUTE_PROTO = "116"

failures = dl.failures
check = dl.check


# ------------------------------------------------------------------ reading the trace
def toasts(records):
    """Every notice the page showed from these records on, once each, in order."""
    seen, out = set(), []
    for r in records:
        for t in r.get("toasts", []):
            if t["id"] not in seen:
                seen.add(t["id"])
                out.append(t)
    return out


def russian():
    """Each translated text of the page → its Russian original: the page speaks the
    machine's language, the expectations here are the Russian texts."""
    table = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui", "src", "i18n", "table")
    back = {}
    for name in os.listdir(table):
        with open(os.path.join(table, name), encoding="utf-8") as f:
            for line in f:
                line = line.strip().rstrip(",")
                if line.startswith('["'):
                    try:
                        row = json.loads(line)
                    except ValueError:
                        continue
                    back.update((text, row[0]) for text in row[1:])
    return back


RUSSIAN = russian()


def titles(records):
    """The notices' titles in Russian, game mode's left out."""
    said = (RUSSIAN.get(t["title"], t["title"]) for t in toasts(records))
    return [title for title in said if title not in GAME_MODE]


def phase_is(*phases):
    return lambda rs: rs and rs[-1]["boost"]["phase"] in phases and rs[-1]


def other(node):
    return "ams-1" if node == "fra-1" else "fra-1"


# ------------------------------------------------------------------ the client host
def client_pids(lab, comm):
    ns = lab.facts["CLIENT_NS"]
    out = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split()
    found = []
    for pid in out:
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == comm:
                    found.append(pid)
        except OSError:
            pass
    return found


def leftovers(lab):
    """What the boost left in the client host: empty when nothing."""
    ns = lab.facts["CLIENT_NS"]
    left = []
    if subprocess.run(["ip", "-n", ns, "link", "show", "trelk"], capture_output=True).returncode == 0:
        left.append("a link named trelk")
    routes = subprocess.run(["ip", "-n", ns, "route", "show", "table", "all", "proto", ROUTE_PROTO],
                            capture_output=True, text=True).stdout.strip()
    if routes:
        left.append(f"routes of protocol {ROUTE_PROTO}: {routes}")
    if client_pids(lab, "wireguard-go"):
        left.append("wireguard-go " + " ".join(client_pids(lab, "wireguard-go")))
    return left


def clean_within(lab, seconds):
    """Polls until nothing is left; what is still there when time runs out."""
    deadline = time.monotonic() + seconds
    while True:
        left = leftovers(lab)
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.1)


def service_stats(lab):
    """The lab service's own tunnel_stats, asked as the desktop asks it (the service
    answers only its own executable); None when the service does not answer, since
    --invoke would then answer from a tunnel of its own."""
    def trelk(*args):
        return lab.lab("exec", "client", "env", f"TRELK_SVC_SOCKET={lab.lab_env['TRELK_SVC_SOCKET']}",
                       lab.trelk, *args)
    if "ping: Some(" not in trelk("--service-ping"):
        return None
    return json.loads(trelk("--invoke", "tunnel_stats"))


def check_game_via(lab, source, how):
    """The game's datagrams reach the game host from `source`, and from nowhere else."""
    seen = lab.game_sources()
    check(set(seen) == {source}, f"the game's traffic goes {how}: sources {seen}")


# ------------------------------------------------------------------ the rows
def boost(lab):
    """A game sending, then Alt+B to "boosted"; the node it chose (either relay:
    which one is faster by 10 ms is not what these rows are about)."""
    lab.start_game()
    lab.alt_b()
    state = lab.wait("phase boosted", phase_is("boosted"), 60)
    return state["boost"]["nodeId"]


def stop_and_check(lab):
    lab.alt_b()
    lab.wait("phase idle", phase_is("idle"), 30)
    left = clean_within(lab, 10)
    check(not left, "nothing left in the client host after Stop" + (f": {left}" if left else ""))


def row_relay_crash(lab):
    """The boosted relay's wireguard-go dies: the next relay carries the game within
    seconds, with one "Узел переключён" notice."""
    used = boost(lab)
    mark = len(lab.records())
    cut = time.time() * 1000
    lab.relay(used, "kill-wg")
    moved = lab.wait(f"boosted via {other(used)}", lambda rs: dl.boosted_via(other(used))(rs[mark:]), 30)
    took = (moved["at"] - cut) / 1000
    print(f"boosted via {other(used)} {took:.1f} s after the kill", flush=True)
    # The rule needs 3 lost samples 1 s apart at most, the connect a fraction of a
    # second; 10 s still says "seconds" on a loaded machine.
    check(took < 10, f"failover in seconds: {took:.1f} s")
    time.sleep(4)  # long enough for a second switch, if one were coming
    rs = lab.records()[mark:]
    check(titles(rs) == [SWITCHED], f"one switch notice: {titles(rs)}")
    check(dl.phases_seen(rs)[-1] == "boosted" and rs[-1]["boost"]["nodeId"] == other(used),
          f"stays on {other(used)}: {dl.phases_seen(rs)}")
    check_game_via(lab, dl.RELAY_SOURCE[other(used)], f"through {other(used)}")
    stop_and_check(lab)


def row_agent_stopped(lab):
    """The relay's agent stops, its tunnel still carries the game: the boost stays,
    and the failing learn round is logged once."""
    used = boost(lab)
    mark = len(lab.records())
    lab.relay(used, "stop-agent")
    # A game sending to an address outside the node's prefixes: learning it needs the
    # agent's /v1/allow, which now fails every round.
    game_path = os.path.join(lab.work, "cs2.exe")
    shutil.copy(os.path.join(lab.build, "trelk_udp_sender"), game_path)
    game = lab._spawn([game_path, "--netns", lab.facts["CLIENT_NS"], lab.facts["GAME_EXTRA"], "9",
                       "100000", "100", "100"], "game.log")
    # Several learn rounds (every 3 s) and health checks (every 5 s).
    time.sleep(15)
    rs = lab.records()[mark:]
    check(dl.phases_seen(rs) == ["boosted"] and rs[-1]["boost"]["nodeId"] == used,
          f"stays boosted via {used}: {dl.phases_seen(rs)}")
    log = [line for line in rs[-1]["log"]["last"] if line.startswith(LEARN_LOG)]
    check(len(log) == 1, f"learning reported once: {log}")
    check(titles(rs) == [], f"no notice: {titles(rs)}")
    check_game_via(lab, dl.RELAY_SOURCE[used], f"through {used}")
    game.kill()
    stop_and_check(lab)


def row_relays_cut(lab):
    """Both relays fall off the network: the game goes direct, one notice, and the
    app does not alternate between the dead relays."""
    used = boost(lab)
    mark = len(lab.records())
    cut = time.time() * 1000
    lab.relay(used, "down")
    lab.relay(other(used), "down")
    down = lab.wait("phase node_down", lambda rs: phase_is("node_down")(rs[mark:]), 90)
    print(f"direct {(down['at'] - cut) / 1000:.1f} s after the cut", flush=True)
    time.sleep(8)  # room for a ping-pong, if one were coming
    rs = lab.records()[mark:]
    seen = dl.phases_seen(rs)
    check(seen[-1] == "node_down" and seen.count("node_down") == 1 and "boosted" not in seen[1:],
          f"direct, once: {seen}")
    check(titles(rs) == [NODE_DOWN], f"one notice: {titles(rs)}")
    check_game_via(lab, dl.CLIENT_SOURCE, "direct")
    check(not clean_within(lab, 5), f"no tunnel while direct: {leftovers(lab)}")
    stop_and_check(lab)


def row_uplink(lab):
    """The client's cable out for 10 s: offline, then boosted again by itself."""
    boost(lab)
    mark = len(lab.records())
    lab.lab("uplink", "down")
    pulled = time.monotonic()
    lab.wait("phase offline", lambda rs: phase_is("offline")(rs[mark:]), 15)
    time.sleep(max(0.0, 10 - (time.monotonic() - pulled)))
    lab.lab("uplink", "up")
    back = time.monotonic()
    again = len(lab.records())
    state = lab.wait("boosted again", lambda rs: phase_is("boosted")(rs[again:]), 60)
    print(f"boosted {time.monotonic() - back:.1f} s after the cable went back in", flush=True)
    seen = dl.phases_seen(lab.records()[mark:])
    check("offline" in seen and seen[-1] == "boosted", f"offline, then boosted without a click: {seen}")
    node = state["boost"]["nodeId"]
    check_game_via(lab, dl.RELAY_SOURCE[node], f"through {node}")
    said = titles(lab.records()[mark:])
    check(SWITCHED not in said and NODE_DOWN not in said, f"no node blamed for the network: {said}")
    stop_and_check(lab)


def row_service_restart(lab):
    """The service restarts under the boost (taking its tunnel down): boosted again
    through the new service, or a clear state with one notice; nothing left over."""
    boost(lab)
    mark = len(lab.records())
    lab.lab("service", "up")

    def settled(rs):
        left = next((i for i, r in enumerate(rs[mark:]) if r["boost"]["phase"] != "boosted"), None)
        return left is not None and next((r for r in rs[mark + left:] if r["boost"]["phase"] in
                                          ("boosted", "error", "node_down", "idle")), None)
    end = lab.wait("the boost's answer to the restart", settled, 60)
    time.sleep(4)  # a second change, if one were coming
    rs = lab.records()[mark:]
    print(f"phases: {dl.phases_seen(rs)}; notices: {titles(rs)}", flush=True)
    if end["boost"]["phase"] == "boosted":
        check(titles(rs) == [], f"boosted again, with no notice: {titles(rs)}")
        node = rs[-1]["boost"]["nodeId"]
        check_game_via(lab, dl.RELAY_SOURCE[node], f"through {node}")
        stats = service_stats(lab)
        check(stats is not None and stats.get("up") is True,
              f"the new service carries the tunnel, not the app itself: {stats}")
    else:
        check(len(titles(rs)) == 1, f"a clear state ({end['boost']['phase']}) with one notice: {titles(rs)}")
    stop_and_check(lab)


def row_quit_connecting(lab):
    """The app is told to end during "Подключаемся…" (SIGTERM, as a session that
    ends does; the tray's quit item runs the same exit; the service's bring-up is
    slowed by 3 s): nothing is left, and the service holds no tunnel."""
    lab.alt_b()
    lab.wait("phase connecting", phase_is("connecting"), 60)
    # The service's bring-up is in flight once it runs the slowed wireguard-go.
    lab.wait("the service's bring-up", lambda _: client_pids(lab, "slow-wireguard-"), 30)
    lab.terminate_app()
    quit_at = time.monotonic()
    try:
        lab.app.wait(timeout=30)
    except subprocess.TimeoutExpired:
        check(False, "the app ended within 30 s of Quit")
        return
    check(lab.phase() == "connecting", f"quit while connecting: the page's last phase {lab.phase()}")
    print(f"the app ended (exit {lab.app.returncode}) {time.monotonic() - quit_at:.1f} s after Quit", flush=True)
    # The slowed wireguard-go starts 3 s after the bring-up began: past that, and
    # with the service's own clean-up done, nothing may be left.
    time.sleep(4)
    left = clean_within(lab, 10)
    check(not left, "nothing left in the client host" + (f": {left}" if left else ""))
    stats = service_stats(lab)
    check(stats is not None and stats.get("up") is False, f"the service answers tunnel_stats with up:false: {stats}")


def row_no_driver(lab):
    """The service finds no wireguard-go: a local error with its own text, and no
    failover notices."""
    mark = len(lab.records())
    lab.alt_b()
    state = lab.wait("phase error", phase_is("error", "boosted", "node_down"), 60)
    time.sleep(4)  # a failover, if one were coming, would show now
    rs = lab.records()[mark:]
    check(state["boost"]["phase"] == "error", f"phase error: {dl.phases_seen(rs)}")
    check(state["boost"]["errorKind"] == "driver_missing", f"kind driver_missing: {state['boost']['errorKind']}")
    note = state["boost"]["note"]
    check(bool(note) and note not in (SWITCHED, NODE_DOWN), f"its own text: {note!r}")
    check(titles(rs) == [NOT_STARTED], f"one notice, no failover: {titles(rs)}")
    check("switching" not in dl.phases_seen(rs), "never switching")
    stop_and_check(lab)


ROWS = {
    "relay_crash": (row_relay_crash, ()),
    "agent_stopped": (row_agent_stopped, ()),
    "relays_cut": (row_relays_cut, ()),
    "uplink": (row_uplink, ()),
    "service_restart": (row_service_restart, ()),
    "quit_connecting": (row_quit_connecting, ("--slow-wireguard-go", "3")),
    "no_driver": (row_no_driver, ("--no-wireguard-go",)),
}


def snapshot(build):
    """The build's trelk with the libraries it loads from beside itself, copied: the
    tree is rebuilt while labs run, and a service whose executable was replaced
    turns the new desktop away as a stranger."""
    folder = tempfile.mkdtemp(prefix="trelk-fault-matrix.")
    os.chmod(folder, 0o755)
    for name in ("trelk", "trelk-desktop.so", "wireguard.so"):
        shutil.copy2(os.path.join(build, name), folder)
    os.environ["TRELK_EXE"] = os.path.join(folder, "trelk")
    return folder


def run(build, name):
    body, service = ROWS[name]
    lab = dl.DesktopLab(build, log=print)
    started = time.monotonic()
    try:
        lab.start(service_options=service)
        lab.sign_in()
        body(lab)
    except dl.Failed as e:
        check(False, str(e))
    finally:
        lab.cleanup()
    print(f"row {name}: {time.monotonic() - started:.0f} s", flush=True)


def main():
    if len(sys.argv) != 3 or (sys.argv[2] not in ROWS and sys.argv[2] != "all"):
        print(f"usage: {sys.argv[0]} BUILD_DIR {'|'.join(ROWS)}|all", file=sys.stderr)
        return 2
    problem = dl.why_not()
    if problem:
        print(f"skipped: {problem}")
        return 77
    copy = snapshot(sys.argv[1])
    try:
        for name in ROWS if sys.argv[2] == "all" else [sys.argv[2]]:
            print(f"--- {name}", flush=True)
            run(sys.argv[1], name)
    finally:
        shutil.rmtree(copy, ignore_errors=True)
    print("passed" if not failures else f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
