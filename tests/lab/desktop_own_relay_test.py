#!/usr/bin/env python3
"""A relay of the player's own, for real: the lab's self-hosted relay is set up as a
player sets one up ("trelk-relay init", "serve"), "trelk-relay invite" prints its
code, and the desktop app in the lab's client host takes it the way a player does:
"Только свои узлы" on the sign-in screen (no cloud account), then "Добавить свой
узел" on the servers screen, the code typed into the field. Alt+B then boosts
through that relay, its agent reached over its pinned self-signed certificate.
Ping figures are compared as ratios, never as absolute times.

Exit 0 passed, 1 failed, 77 skipped (a capability this machine lacks).
Usage: desktop_own_relay_test.py BUILD_DIR [SCREENSHOT_DIR]
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "lab"))
import desktop_lab as dl  # noqa: E402

check = dl.check


def target(lab, name, timeout=30):
    """Where the page says one of the own-relay controls is, once it shows."""
    return lab.wait(f"the control {name}", lambda rs: rs and (rs[-1].get("targets") or {}).get(name), timeout)


def click(lab, where):
    lab._xdotool("mousemove", "--window", lab.main_window(), str(where["x"]), str(where["y"]), "click", "1")


def run(build, shots):
    lab = dl.DesktopLab(build, log=print)
    try:
        lab.start()
        code = lab.lab("own-relay", "invite", "lab-own").strip()
        check(code.startswith("trelk-node:"), f"trelk-relay invite printed a code: {code[:20]}…")

        click(lab, target(lab, "ownOnly", 60))
        entered = lab.wait("own relays only", lambda rs: rs and rs[-1]["signedIn"] and rs[-1].get("ownOnly") and rs[-1]["route"] != "login" and rs[-1], 30)
        check(entered["nodes"] == [], f"without an account the list holds no service node: {entered['nodes']}")
        check(entered["route"] == "servers", f"with no relay yet the servers screen comes first: {entered['route']}")

        click(lab, target(lab, "addOwnNode"))
        # Typed at xdotool's own pace: faster, keys get lost on the way to the page,
        # and on a loaded machine one can still go missing (the page then says the
        # code is damaged): the player would type it again, so does the test.
        added = None
        for attempt in range(3):
            click(lab, target(lab, "ownCode"))
            lab._xdotool("key", "ctrl+a", "BackSpace")
            lab._xdotool("type", "--delay", "25", code)
            time.sleep(1)
            click(lab, target(lab, "ownSubmit"))
            try:
                added = lab.wait("the own relay in the list",
                                 lambda rs: rs and "own-lab-own" in rs[-1]["nodes"] and rs[-1], 10)
                break
            except Exception as e:
                print(f"attempt {attempt + 1}: {e}")
                added = lab.records()[-1] if lab.records() else {"nodes": [], "targets": {}}
        check(added["nodes"] == ["own-lab-own"], f"the relay joined the list: {added['nodes']} {added['targets'].get('ownError')}")
        print("screenshot:", lab.screenshot(os.path.join(shots, "desktop-lab-own-relay.png")))

        lab.alt_b()
        boosted = lab.wait("phase boosted", lambda rs: rs and rs[-1]["boost"]["phase"] in ("boosted", "offline", "node_down") and rs[-1], 60)
        check(boosted["boost"]["phase"] == "boosted" and boosted["boost"]["nodeId"] == "own-lab-own",
              f"Alt+B boosts through the own relay: {boosted['boost']['phase']} {boosted['boost']['nodeId']} {boosted['boost']['note']}")
        if boosted["boost"]["phase"] == "boosted":
            since = boosted["at"] + dl.SETTLE_MS
            state = lab.wait("ten samples", lambda rs: rs and dl.last_samples(rs[-1], since=since) and rs[-1], 60)
            node, direct = dl.last_samples(state, since=since)
            check(node < 0.8 * direct, f"ping through the own relay {node:.1f} ms < 0.8 × direct {direct:.1f} ms")
            lab.alt_b()
            lab.wait("phase idle", lambda rs: rs and rs[-1]["boost"]["phase"] == "idle" and rs[-1], 30)
    except dl.Failed as e:
        check(False, str(e))
    finally:
        lab.cleanup()


def no_own_relay():
    with open(dl.LAB) as f:
        return None if "own-relay invite" in f.read() else "this lab/lab sets up no self-hosted relay"


if __name__ == "__main__":
    sys.exit(dl.case_main(run, missing=no_own_relay))
