#!/usr/bin/env python3
"""The boost as a player gets it, for real: the desktop app in the lab's client host
(lab/desktop_lab.py) signs in through the sign-in page, Alt+B boosts through the
faster relay, fra-1; cutting fra-1 off moves the boost to ams-1 once the app's
samples through it are lost; Alt+B again ends it with one history record.
Ping figures are compared as ratios, never as absolute times.

Exit 0 passed, 1 failed, 77 skipped (a capability this machine lacks).
Usage: desktop_boost_test.py BUILD_DIR [SCREENSHOT_DIR]
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "lab"))
import desktop_lab as dl  # noqa: E402

check = dl.check


def run(build, shots):
    lab = dl.DesktopLab(build, log=print)
    try:
        lab.start()
        lab.sign_in()
        check(lab.phase() == "idle", "signed in, the boost is idle")

        mark = len(lab.records())
        lab.alt_b()
        boosted = lab.wait("phase boosted", lambda rs: rs and rs[-1]["boost"]["phase"] == "boosted" and rs[-1], 60)
        check(dl.phases_seen(lab.records())[:2] == ["idle", "measuring"],
              f"the routes were measured first: {dl.phases_seen(lab.records())}")
        if boosted["boost"]["nodeId"] != "fra-1":
            # fra-1 is 10 ms ahead of ams-1: one sample delayed by a loaded machine can
            # turn the app's choice. Then the app chose right for what it measured, and
            # the run starts over once.
            print("measured again after", json.dumps(boosted["boost"]["measurements"]), flush=True)
            lab.alt_b()
            lab.wait("phase idle", lambda rs: rs and rs[-1]["boost"]["phase"] == "idle" and rs[-1], 30)
            time.sleep(2)
            mark = len(lab.records())
            lab.alt_b()
            boosted = lab.wait("phase boosted again", lambda rs: len(rs) > mark and rs[-1]["boost"]["phase"] == "boosted" and rs[-1], 60)
        check(boosted["boost"]["nodeId"] == "fra-1", f"Alt+B boosts via the faster relay: {boosted['boost']['nodeId']}")
        records_before = lab.wait("the history so far", lambda rs: rs and rs[-1], 5)["historyCount"] or 0
        since = boosted["at"] + dl.SETTLE_MS
        state = lab.wait("ten samples", lambda rs: rs and dl.last_samples(rs[-1], since=since) and rs[-1], 60)
        node, direct = dl.last_samples(state, since=since)
        check(node < 0.7 * direct, f"node ping {node:.1f} ms < 0.7 × direct {direct:.1f} ms")
        overlay = lab.wait("the overlay's payload", lambda _: [
            o["overlay"] for o in lab.records("overlay")
            if o["overlay"].get("node") == "FRA-1" and o["overlay"].get("phase") == "boosted"], 10)
        check(bool(overlay), f"the overlay received tk://overlay with FRA-1: {json.dumps(overlay[-1])}")
        print("screenshot:", lab.screenshot(os.path.join(shots, "desktop-lab-boosted.png")))

        mark = len(lab.records())
        cut = time.monotonic()
        lab.relay("fra-1", "down")
        lab.wait("phase switching", lambda rs: "switching" in dl.phases_seen(rs[mark:]), 300)
        print(f"switching {time.monotonic() - cut:.0f} s after the cut")
        check(True, "cutting fra-1 off leads to switching")
        moved = lab.wait("boosted via ams-1", dl.boosted_via("ams-1"), 120)
        check(moved["boost"]["nodeId"] == "ams-1", "boosted again via ams-1")
        lab.relay("fra-1", "up")

        lab.alt_b()
        final = lab.wait("phase idle", lambda rs: rs and rs[-1]["boost"]["phase"] == "idle" and rs[-1], 30)
        final = lab.wait("the history record", lambda rs: (rs[-1]["historyCount"] or 0) > records_before and rs[-1], 10)
        check(final["historyCount"] == records_before + 1, f"one history record for the run: {final['historyCount']}")
        record = final["history"][0]
        check(0 < record["avgBoost"] < record["avgDirect"],
              f"the record holds both means: {record['avgBoost']} boosted, {record['avgDirect']} direct")
    except dl.Failed as e:
        check(False, str(e))
    finally:
        lab.cleanup()


if __name__ == "__main__":
    # A second run from a fresh lab when the first fails, as the Wine run does: on a
    # loaded 2-core machine a start sample or the health watch has been seen to miss
    # once in several runs. A run that fails twice fails.
    sys.exit(dl.case_main(run, attempts=2))
