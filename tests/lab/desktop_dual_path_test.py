#!/usr/bin/env python3
"""Dual path as a player gets it, for real: the desktop app in the lab's client host
(lab/desktop_lab.py) signs in, "Двойной канал" is switched on with a click on the
boost screen, and Alt+B boosts with every packet duplicated over both lab relays:
the page says two paths and names the backup, the overlay shows ×2, and the
service's own tunnel_stats counts the copies that lost the race. A click while
boosted drops the backup and another takes it back, each under the running tunnel:
the phase stays "boosted" throughout.

Exit 0 passed, 1 failed, 77 skipped (a capability this machine lacks).
Usage: desktop_dual_path_test.py BUILD_DIR [SCREENSHOT_DIR]
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "lab"))
import desktop_lab as dl  # noqa: E402

check = dl.check
NODES = {"fra-1", "ams-1"}


def switch_at_rest(lab):
    """Where the page says the dual-path switch is, once nothing covers it (a toast
    sits over that corner for a few seconds) and its place has held for half a
    second (a banner that comes and goes above the route card moves it). Near the
    window's lower edge the page is scrolled first, as a player scrolls to it."""
    window = lab.main_window()
    geometry = dict(line.split("=", 1) for line in lab._xdotool("getwindowgeometry", "--shell", window).splitlines())
    height = int(geometry["HEIGHT"])
    last = None
    for _ in range(40):
        where = lab.wait("the dual-path switch", lambda rs: rs and (rs[-1].get("targets") or {}).get("dualPath"), 30)
        if where["y"] > height - 60:
            lab._xdotool("mousemove", "--window", window, str(where["x"]), str(height // 2), "click", "--repeat", "3", "5")
        elif where["free"] and (where["x"], where["y"]) == last:
            return where
        last = (where["x"], where["y"]) if where["free"] else None
        time.sleep(0.5)
    raise dl.Failed(f"the dual-path switch is not free to click inside the window: {where}, window height {height}, "
                    f"toasts {lab.state().get('toasts')}")


def flip(lab, on):
    """Clicks the switch and waits until the page shows it `on`."""
    where = switch_at_rest(lab)
    mark = len(lab.records())
    lab._xdotool("mousemove", "--window", lab.main_window(), str(where["x"]), str(where["y"]), "click", "1")
    state = lambda r: ((r.get("targets") or {}).get("dualPath") or {}).get("on")
    return lab.wait(f"the dual-path switch {'on' if on else 'off'} after a click at {where['x']},{where['y']}",
                    lambda rs: next((r for r in rs[mark:] if state(r) == on), None), 10)


def service_stats(lab):
    """The lab service's tunnel_stats, asked as the desktop asks it (the service
    answers only its own executable). A tunnel that is up can only be the service's:
    without it --invoke answers for a tunnel of its own, which is down."""
    out = lab.lab("exec", "client", "env", f"TRELK_SVC_SOCKET={lab.lab_env['TRELK_SVC_SOCKET']}",
                  lab.trelk, "--invoke", "tunnel_stats")
    return json.loads(out) or {}


def wait_stats(lab, what, condition, timeout=15):
    """Polls the service until `condition(stats)` holds for its running tunnel; the
    last stats either way."""
    deadline = time.monotonic() + timeout
    held = lambda s: s.get("up") is True and condition(s)
    while True:
        stats = service_stats(lab)
        if held(stats) or time.monotonic() > deadline:
            check(held(stats), f"{what}: paths {stats.get('paths')}, duplicates {stats.get('duplicates')}")
            return stats
        time.sleep(0.5)


def boosted_with(paths):
    return lambda rs: rs and rs[-1]["boost"]["phase"] == "boosted" and rs[-1]["boost"]["paths"] == paths and rs[-1]


def run(build, shots):
    lab = dl.DesktopLab(build, log=print)
    try:
        lab.start()
        lab.sign_in()
        check(lab.phase() == "idle", "signed in, the boost is idle")
        flip(lab, True)

        lab.alt_b()
        boosted = lab.wait("phase boosted", lambda rs: rs and rs[-1]["boost"]["phase"] in ("boosted", "error", "offline") and rs[-1], 60)
        b = boosted["boost"]
        check(b["phase"] == "boosted" and b["paths"] == 2 and b["nodeId"] in NODES and b["backupNodeId"] == (NODES - {b["nodeId"]}).pop(),
              f"Alt+B boosts over two paths: {b['phase']} via {b['nodeId']}, paths {b['paths']}, backup {b['backupNodeId']}, note {b['note']}")
        if b["phase"] != "boosted":
            return
        first = wait_stats(lab, "the service duplicates over two paths", lambda s: s.get("paths") == 2)
        wait_stats(lab, "the copies that lost the race are counted and dropped",
                   lambda s: s.get("paths") == 2 and (s.get("duplicates") or 0) > (first.get("duplicates") or 0))
        overlay = lab.wait("the overlay's ×2", lambda _: [
            o["overlay"] for o in lab.records("overlay")
            if o["overlay"].get("phase") == "boosted" and o["overlay"].get("paths") == 2], 10)
        check(bool(overlay), f"the overlay received paths 2: {json.dumps(overlay[-1])}")

        # Each click changes the running tunnel: no record in between may leave "boosted".
        mark = len(lab.records())
        flip(lab, False)
        single = lab.wait("one path", boosted_with(1), 20)
        check(single["boost"]["backupNodeId"] is None and single["boost"]["nodeId"] == b["nodeId"],
              f"switched off while boosted: one path via {single['boost']['nodeId']}, backup {single['boost']['backupNodeId']}")
        wait_stats(lab, "the service stops duplicating", lambda s: "paths" not in s)
        flip(lab, True)
        again = lab.wait("two paths again", boosted_with(2), 20)
        check(again["boost"]["backupNodeId"] == b["backupNodeId"], f"switched on again: backup {again['boost']['backupNodeId']}")
        wait_stats(lab, "the service duplicates again", lambda s: s.get("paths") == 2)
        phases = dl.phases_seen(lab.records()[mark:])
        check(phases == ["boosted"], f"no reconnect while switching: phases {phases}")
        # The window's pixels follow the page a frame or more behind on a loaded machine.
        time.sleep(1.5)
        print("screenshot:", lab.screenshot(os.path.join(shots, "desktop-lab-dual-path.png")))

        lab.alt_b()
        lab.wait("phase idle", lambda rs: rs and rs[-1]["boost"]["phase"] == "idle" and rs[-1], 30)
    except dl.Failed as e:
        check(False, str(e))
    finally:
        lab.cleanup()


if __name__ == "__main__":
    sys.exit(dl.case_main(run))
