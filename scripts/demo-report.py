#!/usr/bin/env python3
"""Reads the gateway simulator's JSON-lines log for the demo (scripts/demo.sh).

  demo-report.py requests LOG [START]    prints every request and reply, session cookies masked,
                                         with its time since START (seconds since the epoch;
                                         default: the first request)
  demo-report.py went-on LOG             exits 0 once "reset-idle" was answered and two polls
                                         ("get-timeleft") were answered after it
  demo-report.py verdict LOG IDLE_WARN   prints what the run proved; exits 1 when a step is
                                         missing
  demo-report.py secrets FILE...         exits 1 when a file holds a secret named by the
                                         environment: the value of every variable listed in
                                         DEMO_SECRET_VARS (space-separated), as UTF-8 or UTF-16
"""
import json
import os
import re
import sys

SESSIONEXT = "/prx/000/http/localhost/sessionext/"


def exchanges(path):
    """[(time, operation, request text, reply text or None)] in the order of the log."""
    out = []
    pending = {}
    try:
        lines = open(path, encoding="utf-8").read().splitlines()
    except OSError:
        return out
    for line in lines:
        try:
            item = json.loads(line)
        except ValueError:
            continue
        port = item.get("port")
        if "request" in item:
            text = bytes.fromhex(item["request"]).decode("latin-1")
            first = text.split("\r\n", 1)[0]
            parts = first.split(" ")
            target = parts[1] if len(parts) > 1 else ""
            operation = target[len(SESSIONEXT):] if target.startswith(SESSIONEXT) else target
            entry = [item.get("time", 0.0), operation, text, None]
            out.append(entry)
            pending[port] = entry
        elif "reply" in item and pending.get(port) is not None:
            pending[port][3] = bytes.fromhex(item["reply"]).decode("latin-1")
            pending[port] = None
    return [tuple(e) for e in out]


def mask_cookies(value):
    """The value after every "name=" of a cookie list, masked."""
    return re.sub(r"(=)[^;]*", r"\1*****", value)


def masked_request(text):
    lines = []
    for line in text.split("\r\n"):
        if not line:
            continue
        name, sep, value = line.partition(":")
        if sep and name.strip().lower() in ("cookie", "set-cookie"):
            line = "%s: %s" % (name, mask_cookies(value.strip()))
        elif sep and name.strip().lower() in ("authorization", "proxy-authorization"):
            scheme = value.strip().split(" ", 1)[0]
            line = "%s: %s *****" % (name, scheme)
        lines.append(line)
    return lines


def reply_body(reply):
    if reply is None:
        return None
    head, _, body = reply.partition("\r\n\r\n")
    return head.split("\r\n", 1)[0], body


def number(body, key):
    match = re.search(r"%s\s*:\s*(\d+)" % key, body or "")
    return int(match.group(1)) if match else None


def cmd_requests(path, start=None):
    items = exchanges(path)
    if not items:
        print("(the gateway simulator logged no request)")
        return 0
    if start is None:
        start = items[0][0]
    for when, _operation, request, reply in items:
        lines = masked_request(request)
        print("+%5.1fs  > %s" % (when - start, lines[0]))
        for line in lines[1:]:
            print("          > %s" % line)
        answer = reply_body(reply)
        if answer is None:
            print("          < (no reply)")
        else:
            print("          < %s  %s" % answer)
    return 0


def answered(reply):
    answer = reply_body(reply)
    return answer is not None and answer[0].startswith("HTTP/1.1 200") and "ret:1" in answer[1]


def reset_index(items):
    for i, (_when, operation, _request, reply) in enumerate(items):
        if operation == "reset-idle" and answered(reply):
            return i
    return None


def cmd_went_on(path):
    items = exchanges(path)
    i = reset_index(items)
    if i is None:
        return 1
    polls = [e for e in items[i + 1:] if e[1] == "get-timeleft" and answered(e[3])]
    return 0 if len(polls) >= 2 else 1


def cmd_verdict(path, idle_warning):
    items = exchanges(path)
    ok = True

    def say(good, text):
        nonlocal ok
        ok = ok and good
        print("  [%s] %s" % ("ok" if good else "MISSING", text))

    config = [e for e in items if e[1] == "warning-time" and answered(e[3])]
    say(bool(config), "the monitor asked the gateway for \"warning-time\" and got the thresholds")
    i = reset_index(items)
    before = items if i is None else items[:i]
    low = [number(reply_body(e[3])[1], "idle_left") for e in before
           if e[1] == "get-timeleft" and answered(e[3])]
    low = [v for v in low if v is not None and v <= idle_warning]
    say(bool(low), "a poll (\"get-timeleft\") found the idle time left at or below the warning "
        "threshold of %d s%s" % (idle_warning, " (%d s left)" % low[0] if low else ""))
    say(i is not None, "\"reset-idle\" reached the simulator and was answered {ret:1}")
    after = [] if i is None else [number(reply_body(e[3])[1], "idle_left") for e in items[i + 1:]
                                  if e[1] == "get-timeleft" and answered(e[3])]
    after = [v for v in after if v is not None]
    went_on = bool(after) and after[0] > idle_warning
    say(went_on, "the session went on: the polls after it found %s" %
        ("%s s of idle time left" % ", ".join(str(v) for v in after) if after else "nothing"))
    return 0 if ok else 1


def cmd_secrets(paths):
    names = os.environ.get("DEMO_SECRET_VARS", "").split()
    secrets = [(n, os.environ[n]) for n in names if os.environ.get(n)]
    found = False
    for path in paths:
        try:
            data = open(path, "rb").read()
        except OSError:
            continue
        for name, value in secrets:
            if value.encode("utf-8") in data or value.encode("utf-16-le") in data:
                print("  %s holds the secret of %s" % (path, name))
                found = True
    return 1 if found else 0


def main(argv):
    if len(argv) >= 3 and argv[1] == "requests":
        return cmd_requests(argv[2], float(argv[3]) if len(argv) >= 4 else None)
    if len(argv) >= 3 and argv[1] == "went-on":
        return cmd_went_on(argv[2])
    if len(argv) >= 4 and argv[1] == "verdict":
        return cmd_verdict(argv[2], int(argv[3]))
    if len(argv) >= 2 and argv[1] == "secrets":
        return cmd_secrets(argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
