#!/usr/bin/env python3
"""Adds up the JUnit reports of every suite and prints one closing line."""
import glob
import sys
import xml.etree.ElementTree as ET

passed = failed = skipped = 0
broken = []
for path in sorted(glob.glob(sys.argv[1] + "/*.xml")):
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError:
        broken.append(path)
        continue
    for case in root.iter("testcase"):
        status = case.get("status", "")
        if case.find("failure") is not None or case.find("error") is not None or status == "fail":
            failed += 1
        elif case.find("skipped") is not None or status in ("notrun", "disabled"):
            skipped += 1
        else:
            passed += 1
for path in broken:
    print(f"unreadable report: {path}")
    failed += 1
print(f"summary: {passed} passed, {failed} failed, {skipped} skipped")
sys.exit(1 if failed else 0)
