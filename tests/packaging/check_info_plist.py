#!/usr/bin/python3
"""Reads the rendered macOS Info.plist and the entitlements back as a Mac would.

  check_info_plist.py INFO_PLIST ENTITLEMENTS IDENTIFIER VERSION EXECUTABLE

Exits 1 naming every key that is missing or differs.
"""
import plistlib
import sys


def main(argv):
    info_path, entitlements_path, identifier, version, executable = argv
    with open(info_path, "rb") as f:
        info = plistlib.load(f)
    expected = {
        "CFBundleIdentifier": identifier,
        "CFBundleShortVersionString": version,
        "CFBundleVersion": version,
        "CFBundleExecutable": executable,
        "CFBundlePackageType": "APPL",
        "CFBundleInfoDictionaryVersion": "6.0",
    }
    problems = [f"{key}: {info.get(key)!r}, expected {value!r}"
                for key, value in expected.items() if info.get(key) != value]
    # Left unrendered, a placeholder would reach the Mac as text.
    problems += [f"{key}: unrendered {value!r}" for key, value in info.items()
                 if isinstance(value, str) and "@" in value]
    with open(entitlements_path, "rb") as f:
        entitlements = plistlib.load(f)
    if not isinstance(entitlements, dict):
        problems.append(f"entitlements: a {type(entitlements).__name__}, expected a dictionary")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
