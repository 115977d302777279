#!/usr/bin/env python3
"""The real desktop app in the lab: the build's own trelk, started the normal way
in the lab's client host under a private Xvfb, with the real service there, signed
in to the lab cloud through the stand-in browser and driven like a user does (a
click on the sign-in button, Alt+B through xdotool).

The page's state is read through the page: the app runs with TRELK_TRACE_FILE,
which makes the main window and the overlay report their state as JSON lines
(route, sign-in button position, boost phase, node, samples, history; what the
overlay received). Nothing reads pixels, and without that variable nothing is
reported.

Used by the lab test (tests/lab/desktop_boost_test.py), scripts/demo and the
boost benchmark. As a program it runs the demonstration:

    lab/desktop_lab.py demo [--no-failover] [--shots DIR]
"""
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAB = os.path.join(ROOT, "lab", "lab")
TOOLS = ("Xvfb", "xdotool", "dbus-daemon", "wireguard-go", "wg", "nft", "curl", "openssl",
         "xwd", "xwdtopnm", "pnmtopng")


def why_not():
    """Why this machine cannot run the desktop in the lab, or None."""
    if os.geteuid() != 0:
        return "needs root (network namespaces)"
    for tool in TOOLS:
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/setup)"
    # UAPI socket names are global: another tunnel named trelk would be ours.
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.connect("/var/run/wireguard/trelk.sock")
        return "a tunnel named trelk is already up on this machine"
    except OSError:
        pass
    finally:
        probe.close()
    return None


class Failed(Exception):
    pass


# What a lab test's checks found wrong, in order; the test's exit status.
failures = []


def check(ok, what):
    """Prints one check's outcome and keeps a failed one; gives `ok` back."""
    print(("ok      " if ok else "FAILED  ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


class DesktopLab:
    def __init__(self, build_dir, prefix=None, log=None):
        self.build = build_dir
        self.trelk = os.environ.get("TRELK_EXE", os.path.join(build_dir, "trelk"))
        self.prefix = prefix or f"tkd{os.getpid() % 10000000}"
        self.log = log or (lambda text: None)
        self.work = tempfile.mkdtemp(prefix="trelk-desktop-lab.")
        os.chmod(self.work, 0o700)
        self.trace = os.path.join(self.work, "trace.jsonl")
        self.env = dict(os.environ, TRELK_LAB_PREFIX=self.prefix, TRELK_BUILD_DIR=build_dir)
        self.procs = []
        self.lab_up = False
        self.window = None
        self.display = None

    # ------------------------------------------------------------ set-up
    def lab(self, *args, check=True):
        run = subprocess.run([LAB, *args], env=self.env, capture_output=True, text=True)
        if check and run.returncode != 0:
            raise Failed(f"lab/lab {' '.join(args)}: {run.stderr.strip() or run.stdout.strip()}")
        return run.stdout

    def remove_labs_of_dead_runs(self):
        """Labs named after a run whose process is gone were left by a crash."""
        try:
            names = os.listdir("/run/trelk-lab")
        except FileNotFoundError:
            return
        for name in names:
            if name.startswith("tkd") and name[3:].isdigit() and not os.path.exists(f"/proc/{name[3:]}"):
                subprocess.run([LAB, "down"], env=dict(self.env, TRELK_LAB_PREFIX=name),
                               capture_output=True)

    def start(self, service_options=()):
        self.remove_labs_of_dead_runs()
        self.lab("up")
        self.lab_up = True
        self.lab("service", "up", *service_options)
        self.lab_env = {}
        for line in self.lab("env").splitlines():
            name, _, value = line.removeprefix("export ").partition("=")
            self.lab_env[name] = value.replace("$PATH", os.environ.get("PATH", ""))
        with open(f"/run/trelk-lab/{self.prefix}/lab.env") as f:
            self.facts = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        self._start_display()
        self._start_app()

    def _spawn(self, argv, log_name, **kw):
        out = open(os.path.join(self.work, log_name), "ab")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True, **kw)
        self.procs.append(proc)
        return proc

    def _start_display(self):
        read_end, write_end = os.pipe()
        self._spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24",
                     "-nolisten", "tcp", "-noreset"], "xvfb.log", pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as ready:
            number = ready.readline().strip()
        if not number:
            raise Failed("Xvfb did not start")
        self.display = f":{number}"
        self.env["DISPLAY"] = self.display
        if shutil.which("xcompmgr"):
            self._spawn(["xcompmgr"], "xcompmgr.log", env=self.env)

    def _start_bus(self):
        """A private session bus on a socket file: an abstract socket would not reach
        into the client host's network namespace, and the test reaches the tray
        through this bus as a desktop's panel would."""
        self.bus = f"unix:path={os.path.join(self.work, 'bus')}"
        read_end, write_end = os.pipe()
        self._spawn(["dbus-daemon", "--session", "--nofork", f"--address={self.bus}",
                     f"--print-address={write_end}"], "dbus.log", pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as ready:
            if not ready.readline().strip():
                raise Failed("dbus-daemon did not start")

    def _start_app(self):
        self._start_bus()
        home = os.path.join(self.work, "home")
        os.makedirs(home, mode=0o700)
        app_env = dict(self.lab_env, DISPLAY=self.display, HOME=home, XDG_RUNTIME_DIR=home,
                       APPDATA=os.path.join(home, "appdata"), TRELK_TRACE_FILE=self.trace,
                       DBUS_SESSION_BUS_ADDRESS=self.bus)
        words = [f"{k}={v}" for k, v in app_env.items()]
        self.app = self._spawn([LAB, "app", "env", *words, self.trelk], "app.log", env=self.env)

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for proc in reversed(self.procs):
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        self.procs = []
        if self.lab_up:
            self.lab("service", "down", check=False)
            self.lab("down", check=False)
            self.lab_up = False

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def diagnostics(self):
        """What a stalled run needs looked at: the app's processes (state, kernel wait,
        CPU time), and the tails of the app's and the service's logs."""
        lines = ["the app's processes (pid state wchan cpu-ticks name):"]
        children = {}
        for entry in os.listdir("/proc"):
            task = read_task(f"/proc/{entry}") if entry.isdigit() else None
            if task:
                name, fields, wchan = task
                children.setdefault(int(fields[1]), []).append(
                    (int(entry), f"{entry} {fields[0]} {wchan} {int(fields[11]) + int(fields[12])} {name}"))
        todo = [self.app.pid] if self.app else []
        while todo:
            for pid, line in children.get(todo.pop(), []):
                lines.append("  " + line)
                todo.append(pid)
                if line.endswith(" trelk"):
                    lines.extend("    thread " + t for t in threads(pid))
        service_log = ""
        try:
            with open(f"/run/trelk-lab/{self.prefix}/service.log", errors="replace") as f:
                service_log = f.read()[-2000:]
        except OSError:
            pass
        return "\n".join(lines) + "\n--- app.log\n" + self.app_log() + "\n--- service.log\n" + service_log

    def app_log(self):
        try:
            with open(os.path.join(self.work, "app.log"), errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    # ------------------------------------------------------------ reading the page
    def records(self, window="main"):
        out = []
        try:
            with open(self.trace) as f:
                for line in f:
                    try:
                        entry = json.loads(line)
                    except ValueError:
                        continue  # a line still being written
                    # The main window's state reports; anything else it may note is not one.
                    if entry.get("from") == window and (window != "main" or "boost" in entry["record"]):
                        out.append(entry["record"])
        except FileNotFoundError:
            pass
        return out

    def state(self):
        r = self.records()
        return r[-1] if r else None

    def wait(self, what, condition, timeout):
        """Polls `condition(records)` until it returns something truthy."""
        deadline = time.monotonic() + timeout
        while True:
            if self.app.poll() is not None:
                raise Failed(f"the app ended (exit {self.app.returncode}) while waiting for {what}\n"
                             + self.app_log())
            got = condition(self.records())
            if got:
                return got
            if time.monotonic() > deadline:
                last = self.state()
                raise Failed(f"no {what} within {timeout} s; the page's last state: {json.dumps(last)}\n"
                             + self.diagnostics())
            time.sleep(0.02)

    def phase(self):
        s = self.state()
        return s["boost"]["phase"] if s else None

    # ------------------------------------------------------------ acting like a user
    def _xdotool(self, *args):
        run = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True)
        if run.returncode != 0:
            raise Failed(f"xdotool {' '.join(args)}: {run.stderr.strip()}")
        return run.stdout.strip()

    def main_window(self):
        if self.window is None:
            self.window = self.wait("the main window", lambda _: self._find_window(), 30)
        return self.window

    def _find_window(self):
        run = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^trelk$"],
                             env=self.env, capture_output=True, text=True)
        ids = run.stdout.split()
        return ids[0] if ids else None

    def sign_in(self, timeout=60):
        login = self.wait("the sign-in screen",
                          lambda rs: rs and rs[-1]["route"] == "login" and rs[-1]["login"], timeout)
        window = self.main_window()
        self._xdotool("mousemove", "--window", window, str(login["x"]), str(login["y"]), "click", "1")
        self.wait("the signed-in main screen",
                  lambda rs: rs and rs[-1]["signedIn"] and rs[-1]["route"] != "login", timeout)

    def alt_b(self):
        """Presses Alt+B; returns the wall-clock time of the press in ms."""
        at = time.time() * 1000
        self._xdotool("key", "--clearmodifiers", "alt+b")
        return at

    def relay(self, node, action):
        self.lab("relay", node, action)

    def terminate_app(self):
        """Sends SIGTERM to the desktop app, as a session that ends does: the app ends
        as when the player quits. (The tray's quit item needs a tray host that this
        bus may not have in time.)"""
        ns = self.facts["CLIENT_NS"]
        pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split()
        for pid in pids:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if argv and os.path.basename(argv[0]) == b"trelk" and not any(a.startswith(b"--service") for a in argv):
                os.kill(int(pid), signal.SIGTERM)
                return
        raise Failed("no desktop app to terminate in the client host")

    def start_game(self):
        """A game in the client host: a datagram to the game host's port 9 every 10 ms
        until the lab stops, going on whatever a send says meanwhile (the tunnel
        changes under it)."""
        self._spawn([LAB, "exec", "client", "python3", "-c", GAME_SEND, self.facts["GAME_HOST"]],
                    "game.log", env=self.env)

    def game_sources(self, seconds=2):
        """Source address → datagrams the game host received from the game for
        `seconds`: a relay's own address (RELAY_SOURCE) when through it, the
        client's when direct."""
        out = self.lab("exec", "game", "python3", "-c", GAME_COUNT, str(seconds))
        return json.loads(out)

    def screenshot(self, path):
        window = self.main_window()
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shot = subprocess.run(f"xwd -silent -id {window} | xwdtopnm 2>/dev/null | pnmtopng > '{path}'",
                              shell=True, env=self.env)
        if shot.returncode != 0 or not os.path.getsize(path):
            raise Failed("the screenshot failed")
        return path

    def direct_measurement_ms(self, samples=8):
        """Time for `samples` pings to the game host in sequence from the client host:
        what measuring the direct route alone takes."""
        code = ("import socket,struct,time\n"
                "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM,socket.IPPROTO_ICMP)\n"
                "s.settimeout(2)\n"
                "t=time.monotonic()\n"
                f"for i in range({samples}):\n"
                " s.sendto(struct.pack('!BBHHH',8,0,0,0,i)+b'trelk',(%r,0))\n"
                " s.recv(64)\n"
                "print((time.monotonic()-t)*1000)\n") % self.facts["GAME_HOST"]
        out = self.lab("exec", "client", "python3", "-c", code)
        return float(out.strip())


# ---------------------------------------------------------------- the game's traffic
# The address each relay masquerades tunnel traffic to on its way to the game host.
RELAY_SOURCE = {"fra-1": "198.18.4.1", "ams-1": "198.18.7.1"}
CLIENT_SOURCE = "10.0.1.2"
GAME_SEND = ("import socket,sys,time\n"
             "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
             "while True:\n"
             " try: s.sendto(b'x'*100,(sys.argv[1],9))\n"
             " except OSError: pass\n"
             " time.sleep(0.01)\n")
GAME_COUNT = ("import json,socket,sys,time\n"
              "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
              "s.bind(('0.0.0.0',9))\n"
              "end=time.monotonic()+float(sys.argv[1])\n"
              "seen={}\n"
              "while (left:=end-time.monotonic())>0:\n"
              " s.settimeout(left)\n"
              " try: d,a=s.recvfrom(2048)\n"
              " except OSError: break\n"
              " seen[a[0]]=seen.get(a[0],0)+1\n"
              "print(json.dumps(seen))\n")


# ---------------------------------------------------------------- summaries
# The node's own probe is taken once and kept 20 s: samples that late into a boost
# no longer carry a start-up value (a cold path, a busy moment) in every tick.
SETTLE_MS = 21000


def case_main(run, missing=lambda: None, attempts=1):
    """A desktop lab case's entry point: BUILD_DIR [SCREENSHOT_DIR] from the command
    line (screenshots beside the test reports when scripts/test runs it), then
    run(build, shots). `missing` names what this lab lacks for the case, or None.
    With `attempts` above 1 a failed run is tried again from a fresh lab; a run that
    fails every time fails. Returns the exit status: 0 passed, 1 failed, 77 skipped."""
    build = os.path.abspath(sys.argv[1])  # the lab links the relay program into its folder
    shots = os.environ.get("TK_JUNIT_DIR") or (sys.argv[2] if len(sys.argv) > 2 else os.path.join(build, "test-results"))
    problem = why_not() or missing()
    if problem:
        print(f"skipped: {problem}")
        return 77
    for attempt in range(1, attempts + 1):
        failures.clear()
        run(build, shots)
        if not failures or attempt == attempts:
            break
        print(f"{len(failures)} failed; a second run from a fresh lab", flush=True)
    print("passed" if not failures else f"{len(failures)} failed")
    return 1 if failures else 0


def read_task(path):
    """(name, the stat fields after it, kernel wait) of /proc/PID or a task of it;
    None once it is gone."""
    try:
        with open(f"{path}/stat") as f:
            stat = f.read()
        with open(f"{path}/wchan") as f:
            wchan = f.read().strip() or "-"
    except OSError:
        return None
    return stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split(), wchan


def threads(pid):
    """Each thread of `pid` as "tid name state wchan"."""
    out = []
    try:
        tids = sorted(os.listdir(f"/proc/{pid}/task"), key=int)
    except OSError:
        return out
    for tid in tids:
        task = read_task(f"/proc/{pid}/task/{tid}")
        if task:
            name, fields, wchan = task
            out.append(f"{tid} {name} {fields[0]} {wchan}")
    return out


def last_samples(state, n=10, since=0):
    """Medians of the last `n` ticks from `since` (page time, ms) that have both a
    node and a direct sample (the median, because a loaded machine delays single
    packets now and then)."""
    both = [s for s in state["boost"]["samples"]
            if s["boost"] is not None and s["direct"] is not None and s["t"] >= since]
    if len(both) < n:
        return None
    both = both[-n:]
    return statistics.median(s["boost"] for s in both), statistics.median(s["direct"] for s in both)


def boosted_via(node):
    def check(records):
        for r in reversed(records):
            b = r["boost"]
            if b["phase"] == "boosted" and b["nodeId"] == node:
                return r
        return None
    return check


def phases_seen(records):
    seen = []
    for r in records:
        p = r["boost"]["phase"]
        if not seen or seen[-1] != p:
            seen.append(p)
    return seen


# ---------------------------------------------------------------- the demonstration
def demo(argv):
    failover = "--no-failover" not in argv
    shots = os.path.join(ROOT, "build", "test-results")
    if "--shots" in argv:
        shots = argv[argv.index("--shots") + 1]
    build = os.environ.get("TRELK_BUILD_DIR", os.path.join(ROOT, "build", "linux"))
    problem = why_not()
    if problem:
        print(f"(the desktop in the lab is skipped: {problem})")
        return 0
    start = time.monotonic()
    say = lambda text: print(f"[{time.monotonic() - start:6.1f} s] {text}", flush=True)
    lab = DesktopLab(build)
    try:
        say("lab up with relays fra-1 and ams-1; the real service and the desktop app start "
            "in the client host under Xvfb")
        lab.start()
        lab.sign_in()
        say("signed in through the sign-in page (stand-in browser)")
        lab.alt_b()
        say("Alt+B")
        state = lab.wait("phase boosted", lambda rs: rs and rs[-1]["boost"]["phase"] == "boosted" and rs[-1], 60)
        used = state["boost"]["nodeId"]
        other = "ams-1" if used == "fra-1" else "fra-1"
        say("phases: " + " → ".join(phases_seen(lab.records())) + f" via {used.upper()}")
        say("the start's measurements (8 samples each): " + ", ".join(
            f"{m['nodeId']} {m['avg']} ms" for m in state["boost"]["measurements"]))
        since = state["at"] + SETTLE_MS
        state = lab.wait("ten samples", lambda rs: rs and last_samples(rs[-1], since=since) and rs[-1], 60)
        node, direct = last_samples(state, since=since)
        say(f"the app's own samples (median of 10 ticks, 20 s into the boost): via {used.upper()} {node:.1f} ms, "
            f"direct {direct:.1f} ms ({node / direct:.2f} of direct)")
        overlay = lab.wait("the overlay pill", lambda _: [o for o in lab.records("overlay")
                                                          if o["overlay"].get("node") == used.upper()], 10)
        say(f"the overlay shows: {json.dumps(overlay[-1]['overlay'], ensure_ascii=False)}")
        path = lab.screenshot(os.path.join(shots, "desktop-lab-boosted.png"))
        say(f"screenshot of the boosted main window: {path}")
        if failover:
            mark = len(lab.records())
            lab.relay(used, "down")
            say(f"relay {used} cut off (lab/lab relay {used} down); the app calls it down after 3 lost "
                "samples through it while the direct route answers, a few seconds")
            lab.wait("phase switching", lambda rs: "switching" in phases_seen(rs[mark:]), 300)
            say("phase switching")
            state = lab.wait(f"boosted via {other}", boosted_via(other), 120)
            say(f"boosted again via {other}")
            state = lab.wait(f"samples via {other}", lambda rs: last_samples(rs[-1], 3) and rs[-1], 30)
            node, direct = last_samples(state, 3)
            say(f"the app's own samples: via {other.upper()} {node:.1f} ms, direct {direct:.1f} ms")
            lab.relay(used, "up")
        lab.alt_b()
        say("Alt+B")
        state = lab.wait("phase idle with a history record",
                         lambda rs: rs[-1]["boost"]["phase"] == "idle" and rs[-1]["historyCount"] and rs[-1], 30)
        record = state["history"][0]
        say(f"history: {record['nodeId']}, {round((record['endedAt'] - record['startedAt']) / 1000)} s, "
            f"mean {record['avgBoost']} ms boosted against {record['avgDirect']} ms direct, "
            f"{record['spikesAvoided']} spikes avoided")
        say(f"screenshot: {path}")
        return 0
    except Failed as e:
        print(f"desktop lab: {e}", file=sys.stderr)
        return 1
    finally:
        lab.cleanup()


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "demo":
        sys.exit(demo(sys.argv[2:]))
    print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
    sys.exit(2)
