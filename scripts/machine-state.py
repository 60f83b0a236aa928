#!/usr/bin/env python3
"""What a test run may not change in the Wine prefix: the product's registry keys, the ROOT
certificate stores and the files under the control's folders (the log aside).

  machine-state.py snapshot FILE   writes the prefix's current state to FILE
  machine-state.py compare BEFORE AFTER
                                   prints "machine state unchanged" or one line per
                                   difference; exits 1 on a difference

The registry is read through the live wineserver with reg.exe (the prefix's .reg files are
written back only from time to time, so they may lag behind). The 64-bit reg.exe sees both
views: a 32-bit test's HKLM\\SOFTWARE\\VPN lands under Wow6432Node.
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile

WINE64 = "/usr/lib/wine/wine64"

REGISTRY_KEYS = [
    r"HKEY_CURRENT_USER\Software\VPN",
    r"HKEY_LOCAL_MACHINE\Software\VPN",
    r"HKEY_LOCAL_MACHINE\Software\Wow6432Node\VPN",
    # The ROOT certificate store of the user and of the machine, as the registry holds them.
    r"HKEY_CURRENT_USER\Software\Microsoft\SystemCertificates\Root",
    r"HKEY_LOCAL_MACHINE\Software\Microsoft\SystemCertificates\Root",
]

# Values (lower-case "key\\name") that change without a test changing the machine, left out of
# the comparison. None of the keys above holds such a value today; one added here carries the
# reason beside it.
IGNORED_VALUES = set()


def user_folders(prefix):
    users = os.path.join(prefix, "drive_c", "users")
    user = os.environ.get("USER") or os.environ.get("LOGNAME") or ""
    candidates = [user] if user and os.path.isdir(os.path.join(users, user)) else []
    if not candidates and os.path.isdir(users):
        candidates = [n for n in sorted(os.listdir(users)) if n.lower() not in ("public",)]
    return [os.path.join(users, name) for name in candidates]


# The control's folders: the machine-wide data folder and, per user, the low-integrity data
# folder and the folders below the user's temporary folder that hold Proxy.ini, session.ini and
# the session extension's files.
def control_folders(prefix):
    folders = [os.path.join(prefix, "drive_c", "ProgramData", "VPN")]
    for home in user_folders(prefix):
        folders.append(os.path.join(home, "AppData", "LocalLow", "VPN"))
        low = os.path.join(home, "AppData", "Local", "Temp", "Low")
        for name in ("VPN", "SessionExtension", "ViDezazaDozuvira"):
            folders.append(os.path.join(low, name))
    return folders


def is_log_folder(folder, relative):
    # The daily log files: every run adds to them, and they are the log's, not the machine's.
    parts = relative.split(os.sep)
    return os.path.basename(folder) == "VPN" and parts[0] == "Log"


def files_state(prefix):
    state = {}
    for folder in control_folders(prefix):
        if not os.path.isdir(folder):
            continue
        for dirpath, dirnames, filenames in os.walk(folder):
            dirnames.sort()
            rel_dir = os.path.relpath(dirpath, folder)
            if rel_dir != "." and is_log_folder(folder, rel_dir):
                dirnames[:] = []
                continue
            display_dir = os.path.relpath(dirpath, prefix)
            if rel_dir != ".":
                state["dir " + display_dir] = ""
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                try:
                    with open(path, "rb") as f:
                        digest = hashlib.sha256(f.read()).hexdigest()[:16]
                except OSError as error:
                    digest = "unreadable: %s" % error.strerror
                state["file " + os.path.join(display_dir, name)] = digest
    return state


def parse_reg_export(text):
    """Maps "key" and "key\\value" to the exported data; continuation lines are joined."""
    state = {}
    key = None
    pending = ""
    for raw in text.splitlines():
        line = pending + raw.strip()
        pending = ""
        if line.endswith("\\") and key is not None and "=" in line:
            pending = line[:-1]
            continue
        if not line or line.startswith("Windows Registry Editor") or line.startswith(";"):
            continue
        if line.startswith("[") and line.endswith("]"):
            key = line[1:-1]
            state["key " + key] = ""
            continue
        if key is None:
            continue
        if line.startswith('"'):
            end = 1
            while end < len(line):
                if line[end] == "\\":
                    end += 2
                    continue
                if line[end] == '"':
                    break
                end += 1
            name = line[1:end]
            data = line[end + 2 :]
        elif line.startswith("@="):
            name = "@"
            data = line[2:]
        else:
            continue
        if (key + "\\" + name).lower() in IGNORED_VALUES:
            continue
        state["value " + key + "\\" + name] = data
    return state


def registry_state():
    state = {}
    with tempfile.TemporaryDirectory() as work:
        for index, key in enumerate(REGISTRY_KEYS):
            out = os.path.join(work, "key%d.reg" % index)
            result = subprocess.run(
                [WINE64, "reg", "export", key, out, "/y"],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            if result.returncode != 0 or not os.path.exists(out):
                continue  # the key does not exist: nothing below it
            with open(out, "rb") as f:
                raw = f.read()
            text = raw.decode("utf-16") if raw[:2] in (b"\xff\xfe", b"\xfe\xff") else raw.decode(
                "utf-8", "replace"
            )
            state.update(parse_reg_export(text))
    return state


def snapshot(path):
    prefix = os.environ.get("WINEPREFIX")
    if not prefix:
        sys.exit("WINEPREFIX is not set")
    state = registry_state()
    state.update(files_state(prefix))
    with open(path, "w") as f:
        json.dump(state, f, indent=0, sort_keys=True)


def shorten(text, limit=120):
    return text if len(text) <= limit else text[:limit] + "..."


def compare(before_path, after_path):
    with open(before_path) as f:
        before = json.load(f)
    with open(after_path) as f:
        after = json.load(f)
    lines = []
    for name in sorted(set(before) | set(after)):
        if name not in after:
            lines.append("removed: %s" % name)
        elif name not in before:
            lines.append("added: %s = %s" % (name, shorten(after[name])))
        elif before[name] != after[name]:
            lines.append(
                "changed: %s: %s -> %s" % (name, shorten(before[name]), shorten(after[name]))
            )
    if not lines:
        print("machine state unchanged")
        return 0
    print("machine state changed (%d differences):" % len(lines))
    for line in lines:
        print("  " + line)
    return 1


def main(argv):
    if len(argv) == 3 and argv[1] == "snapshot":
        snapshot(argv[2])
        return 0
    if len(argv) == 4 and argv[1] == "compare":
        return compare(argv[2], argv[3])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
