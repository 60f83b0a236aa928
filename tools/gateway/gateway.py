#!/usr/bin/env python3
"""Gateway simulator: a TLS server that stands in for the VPN gateway in tests and the demo.

It accepts TLS 1.0, 1.1 or 1.2, discards (and records) the 104-byte probe record a client sends
before its ClientHello, serves the session-extension service over keep-alive HTTP/1.1, and
replays scripted replies (status, headers, body, redirects, garbage, cut or trickled replies,
close, reset, TLS alert, raw bytes below TLS). Every connection and request is logged byte for
byte so that tests can check what crossed the wire.

Two ways to run it (see README.md):
  --listen PORT ...        one listener configured from the command line (by hand, the demo)
  --control HOST:PORT      connect back to a test, which drives it with JSON lines; the
                           simulator exits when that connection closes.
"""

import argparse
import binascii
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

SESSIONEXT_BASE = "/prx/000/http/localhost/sessionext/"
PROBE_LENGTH = 104
IO_TIMEOUT = 30.0
# How long a hostile reply's connection waits for the client to close; longer than any bound of
# the client's, so that a client that holds on shows as a slow connection.
DRAIN_TIMEOUT = 300.0


def hexs(data):
    return binascii.hexlify(data).decode("ascii")


def is_probe_record(record):
    """The client's probe: a 104-byte ClientHello whose random counts 1..28 after the time."""
    return (len(record) == PROBE_LENGTH and record[:5] == b"\x16\x03\x01\x00\x63"
            and record[15:43] == bytes(range(1, 29)))


def cert_dir():
    """Where made certificates are kept and reused (across runs, so trusted CAs stay the same)."""
    directory = os.path.join(tempfile.gettempdir(), "orvel-gateway-certs")
    os.makedirs(directory, exist_ok=True)
    return directory


def make_self_signed(directory, name="localhost"):
    """A key and self-signed certificate for `name` (made with the openssl tool, once)."""
    base = os.path.join(directory, "self-" + safe_name(name))
    if not os.path.exists(base + ".pem"):
        tmp = "%s.%d" % (base, os.getpid())
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
                        "-subj", "/CN=" + name, "-addext", "subjectAltName=DNS:" + name,
                        "-keyout", tmp + ".key", "-out", tmp + ".pem"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.replace(tmp + ".key", base + ".key")
        os.replace(tmp + ".pem", base + ".pem")
    return base + ".pem", base + ".key"


def safe_name(text):
    return "".join(c if c.isalnum() else "_" for c in text)


def make_ca(directory, name):
    """A CA key and certificate named `name`, made once per folder."""
    base = os.path.join(directory, "ca-" + safe_name(name))
    if not os.path.exists(base + ".pem"):
        tmp = "%s.%d" % (base, os.getpid())
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
                        "-subj", "/CN=" + name, "-keyout", tmp + ".key", "-out", tmp + ".pem",
                        "-addext", "basicConstraints=critical,CA:TRUE",
                        "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.replace(tmp + ".key", base + ".key")
        os.replace(tmp + ".pem", base + ".pem")
    return base + ".pem", base + ".key"


def make_issued(directory, cn, issuer, tag=""):
    """A key and certificate for `cn` signed by the CA `issuer` (self-signed when None), made
    once per folder; `tag` tells apart certificates with the same names."""
    if issuer is None:
        return make_self_signed(directory, cn + tag)
    base = os.path.join(directory, "leaf-%s-%s%s" % (safe_name(cn), safe_name(issuer), tag))
    if not os.path.exists(base + ".pem"):
        ca_cert, ca_key = make_ca(directory, issuer)
        tmp = "%s.%d" % (base, os.getpid())
        ext = tmp + ".ext"
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth,clientAuth\n" % cn)
        subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + cn,
                        "-keyout", tmp + ".key", "-out", tmp + ".csr"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["openssl", "x509", "-req", "-in", tmp + ".csr", "-CA", ca_cert,
                        "-CAkey", ca_key, "-set_serial", str(int(time.time() * 1000000)),
                        "-days", "3650", "-extfile", ext, "-out", tmp + ".pem"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for leftover in (ext, tmp + ".csr"):
            os.remove(leftover)
        os.replace(tmp + ".key", base + ".key")
        os.replace(tmp + ".pem", base + ".pem")
    return base + ".pem", base + ".key"


def der_hex(pem_path):
    with open(pem_path) as f:
        return hexs(ssl.PEM_cert_to_DER_cert(f.read()))


def pfx_hex(cert, key):
    """The certificate and its key as PKCS #12 without a password, in the older algorithms that
    every importer reads."""
    pfx = os.path.splitext(cert)[0] + ".pfx"
    if not os.path.exists(pfx):
        tmp = "%s.%d" % (pfx, os.getpid())
        subprocess.run(["openssl", "pkcs12", "-export", "-in", cert, "-inkey", key, "-out", tmp,
                        "-passout", "pass:", "-keypbe", "PBE-SHA1-3DES", "-certpbe",
                        "PBE-SHA1-3DES", "-macalg", "sha1"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.replace(tmp, pfx)
    with open(pfx, "rb") as f:
        return hexs(f.read())


def make_certs(request):
    """Certificates for a test: [{"cn", "issuer" (CA name or null), "tag"}] -> paths and DER."""
    directory = request.get("dir") or cert_dir()
    os.makedirs(directory, exist_ok=True)
    out = []
    for spec in request.get("certs", []):
        cert, key = make_issued(directory, spec["cn"], spec.get("issuer"), spec.get("tag", ""))
        entry = {"cert": cert, "key": key, "der": der_hex(cert), "pfx": pfx_hex(cert, key)}
        if spec.get("issuer"):
            ca_cert, _ = make_ca(directory, spec["issuer"])
            entry["ca_der"] = der_hex(ca_cert)
            entry["ca_cert"] = ca_cert
        out.append(entry)
    return {"certs": out}


class SessionClock:
    """Idle and lifetime clocks of one portal session, in seconds."""

    def __init__(self, cfg):
        self.lock = threading.Lock()
        self.cookie = cfg.get("cookie", "")
        self.idle_warning = int(cfg.get("idle_warning", 300))
        self.life_warning = int(cfg.get("life_warning", 600))
        self.life_extension = int(cfg.get("life_extension", 3600))
        self.set(cfg.get("idle", 1800), cfg.get("life", 36000))

    def set(self, idle=None, life=None):
        with self.lock:
            now = time.monotonic()
            if idle is not None:
                self.idle_timeout = int(idle)
                self.last_activity = now
            if life is not None:
                self.life_end = now + int(life)

    def left(self):
        now = time.monotonic()
        idle_left = int(self.idle_timeout - (now - self.last_activity))
        return max(idle_left, 0), max(int(self.life_end - now), 0)

    def cookie_ok(self, headers):
        if not self.cookie:
            return True
        return self.cookie in headers.get("cookie", "")

    def answer(self, operation):
        """(status, body) for one operation of the service."""
        with self.lock:
            idle_left, life_left = self.left()
            if operation == "warning-time":
                return 200, "{ret:1, idle_warning:%d, life_warning:%d, life_extension:%d}" % (
                    self.idle_warning, self.life_warning, self.life_extension)
            if idle_left == 0 or life_left == 0:
                return 200, "{ret:0}"
            if operation == "get-timeleft":
                return 200, "{ret:1, idle_left:%d, life_left:%d}" % (idle_left, life_left)
            if operation == "reset-idle":
                self.last_activity = time.monotonic()
                return 200, "{ret:1}"
            if operation.startswith("extend-life"):
                extra = self.life_extension
                if operation.startswith("extend-life?exttime="):
                    try:
                        extra = int(operation[len("extend-life?exttime="):])
                    except ValueError:
                        return 400, "{ret:0}"
                elif operation != "extend-life":
                    return 404, "{ret:0}"
                self.life_end += extra
                return 200, "{ret:1}"
        return 404, "{ret:0}"


class Listener:
    """One TLS listening port with its configuration, script and log."""

    def __init__(self, cfg):
        self.cfg = cfg
        self.lock = threading.Lock()
        self.script = []
        # Operations the session service answers even while scripted (hostile) replies wait.
        self.sound = set()
        self.connections = []
        self.logfile = cfg.get("log_file")
        self.clock = SessionClock(cfg.get("session", {}))
        self.ctx = self.make_context(cfg)
        family = socket.AF_INET6 if cfg.get("host", "127.0.0.1") == "::1" else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((cfg.get("host", "127.0.0.1"), int(cfg.get("port", 0))))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.closed = False
        threading.Thread(target=self.accept_loop, daemon=True).start()

    @staticmethod
    def make_context(cfg):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        version = str(cfg.get("tls", "1.2"))
        versions = {"1.0": ssl.TLSVersion.TLSv1, "1.1": ssl.TLSVersion.TLSv1_1,
                    "1.2": ssl.TLSVersion.TLSv1_2}
        if version == "any":
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        else:
            ctx.minimum_version = versions[version]
            ctx.maximum_version = versions[version]
        # Old protocol versions need the old ciphers and signature algorithms.
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        cert, key = cfg.get("cert"), cfg.get("key")
        if not cert:
            cert, key = make_self_signed(cert_dir(), cfg.get("cert_name", "localhost"))
        ctx.load_cert_chain(cert, key)
        request = cfg.get("request_cert", "none")
        if request != "none":
            ctx.verify_mode = ssl.CERT_REQUIRED if request == "required" else ssl.CERT_OPTIONAL
            if cfg.get("client_ca"):
                ctx.load_verify_locations(cfg["client_ca"])
        return ctx

    def add_script(self, actions):
        with self.lock:
            self.script.extend(actions)

    def next_action(self):
        with self.lock:
            return self.script.pop(0) if self.script else None

    def write_log(self, item):
        """Appends one JSON line, with the time it was written, to the log file, when there is
        one."""
        if self.logfile:
            item = dict(item, time=round(time.time(), 3))
            with self.lock:
                with open(self.logfile, "a") as f:
                    f.write(json.dumps(item) + "\n")

    def snapshot(self):
        """The connections, each with "seconds": from accept to close, or to now while open."""
        with self.lock:
            connections = json.loads(json.dumps(self.connections))
        now = time.monotonic()
        for entry in connections:
            end = entry.pop("ended") or now
            entry["seconds"] = round(end - entry.pop("accepted"), 3)
        return connections

    def close(self):
        self.closed = True
        try:
            self.sock.close()
        except OSError:
            pass

    def accept_loop(self):
        while not self.closed:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            entry = {"probe": None, "first_record": None, "tls_version": None,
                     "client_cert": None, "requests": [], "error": None, "closed": False,
                     "case": None, "accepted": time.monotonic(), "ended": None}
            with self.lock:
                self.connections.append(entry)
            threading.Thread(target=Connection(self, conn, entry).run, daemon=True).start()


class PeerClosed(Exception):
    pass


class Connection:
    """One accepted client: probe, handshake, then HTTP requests until closed."""

    def __init__(self, listener, sock, entry):
        self.listener = listener
        self.sock = sock
        self.entry = entry
        self.sock.settimeout(float(listener.cfg.get("io_timeout", IO_TIMEOUT)))
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = None
        self.held = b""

    # --- raw socket helpers -------------------------------------------------------------
    def recv_raw(self):
        data = self.sock.recv(65536)
        if not data:
            raise PeerClosed()
        return data

    def send_raw(self, data):
        self.sock.sendall(data)

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.send_raw(data)

    def accept_connect(self):
        """Reads a CONNECT head, logs it and answers 200; returns the bytes after the head."""
        buf = b""
        while b"\r\n\r\n" not in buf:
            buf += self.recv_raw()
        head, rest = buf.split(b"\r\n\r\n", 1)
        self.entry["connect"] = hexs(head + b"\r\n\r\n")
        self.send_raw(b"HTTP/1.1 200 Connection established\r\n\r\n")
        return rest

    def read_first_record(self, buf=b""):
        """Reads one whole record before TLS starts; returns it and keeps any extra bytes."""
        while len(buf) < 5:
            buf += self.recv_raw()
        length = struct.unpack(">H", buf[3:5])[0]
        while len(buf) < 5 + length:
            buf += self.recv_raw()
        return buf[:5 + length], buf[5 + length:]

    # --- TLS --------------------------------------------------------------------------------
    def tls_call(self, fn, *args):
        """Runs an SSLObject call, feeding it socket bytes until it stops asking for more."""
        while True:
            try:
                return fn(*args)
            except ssl.SSLWantReadError:
                self.flush()
                self.incoming.write(self.recv_raw())

    def handshake(self, greeting):
        self.tls = self.listener.ctx.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.tls_call(self.tls.do_handshake)
        self.entry["tls_version"] = self.tls.version()
        peer = self.tls.getpeercert()
        if peer:
            self.entry["client_cert"] = dict(x[0] for x in peer.get("subject", ()))
        if greeting is not None:
            # Application data in the same write as the Finished message.
            self.tls.write(greeting.encode("latin-1"))
        self.flush()

    def send_app(self, data, record_size=0, trickle=None):
        if not data:
            return
        step = record_size or 16384
        if trickle:
            step = int(trickle.get("bytes", 1))
        for i in range(0, len(data), step):
            self.tls.write(data[i:i + step])
            if trickle or record_size:
                self.flush()
                if trickle:
                    time.sleep(trickle.get("interval_ms", 100) / 1000.0)
        self.flush()

    def read_request(self):
        """One HTTP request head (and body by Content-Length), raw bytes."""
        while b"\r\n\r\n" not in self.held:
            try:
                data = self.tls_call(self.tls.read, 65536)
            except ssl.SSLZeroReturnError:
                raise PeerClosed()
            if not data:
                raise PeerClosed()
            self.held += data
        end = self.held.index(b"\r\n\r\n") + 4
        head = self.held[:end]
        headers = parse_headers(head)
        length = int(headers.get("content-length", "0") or 0)
        while len(self.held) < end + length:
            self.held += self.tls_call(self.tls.read, 65536)
        raw = self.held[:end + length]
        self.held = self.held[end + length:]
        return raw, headers

    # --- the connection's life ------------------------------------------------------------
    def run(self):
        cfg = self.listener.cfg
        try:
            if cfg.get("mode") == "silent":
                # Accepts TCP and never answers: the client's bounds must end the wait.
                time.sleep(float(cfg.get("silent_seconds", 60)))
                return
            held = b""
            if cfg.get("mode") == "intercept":
                # An HTTP proxy that ends the tunnel itself: it answers CONNECT with 200 and then
                # plays the gateway with its own certificate.
                held = self.accept_connect()
            first, extra = self.read_first_record(held)
            self.entry["first_record"] = hexs(first)
            if is_probe_record(first):
                self.entry["probe"] = hexs(first)
            else:
                extra = first + extra
            if cfg.get("mode") == "raw":
                # Answers the handshake with the given bytes, below TLS.
                self.send_raw(binascii.unhexlify(cfg.get("raw_reply", "")))
                self.finish(cfg.get("raw_then", "hang"))
                return
            self.incoming.write(extra)
            self.handshake(cfg.get("greeting"))
            while True:
                raw, headers = self.read_request()
                self.entry["requests"].append(hexs(raw))
                self.listener.write_log({"port": self.listener.port, "request": hexs(raw)})
                keep = self.respond(raw, headers)
                if not keep:
                    return
        except (PeerClosed, ConnectionError, socket.timeout, ssl.SSLError, OSError) as e:
            if not isinstance(e, PeerClosed):
                self.entry["error"] = "%s: %s" % (type(e).__name__, e)
        finally:
            self.entry["ended"] = time.monotonic()
            self.entry["closed"] = True
            self.listener.write_log({"port": self.listener.port, "connection": self.entry})
            try:
                self.sock.close()
            except OSError:
                pass

    def finish(self, how, alert=(2, 70)):
        """Ends a reply: keep the connection, close it, reset it, hang on to it, send an alert
        record in clear (level, description) and close, or close the sending side and wait for
        the client to close its own ("drain"), so that the connection's time is the client's."""
        if how == "close":
            self.sock.shutdown(socket.SHUT_RDWR)
            return False
        if how == "drain":
            self.sock.shutdown(socket.SHUT_WR)
            self.sock.settimeout(DRAIN_TIMEOUT)
            while self.sock.recv(65536):
                pass
            return False
        if how == "reset":
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        if how == "hang":
            time.sleep(float(self.listener.cfg.get("hang_seconds", 60)))
            return False
        if how == "alert":
            self.send_raw(b"\x15\x03\x03\x00\x02" + bytes([int(alert[0]), int(alert[1])]))
            self.sock.shutdown(socket.SHUT_RDWR)
            return False
        return True

    def respond(self, raw, headers):
        action = None
        if operation_of(raw) not in self.listener.sound:
            action = self.listener.next_action()
        if action is None:
            action = self.service(raw, headers)
        if action.get("case") is not None:
            self.entry["case"] = action["case"]
        if action.get("delay_ms"):
            time.sleep(action["delay_ms"] / 1000.0)
        if "raw" in action:
            self.send_raw(binascii.unhexlify(action["raw"]))
        else:
            reply = build_reply(action)
            if "cut_after" in action:
                reply = reply[:int(action["cut_after"])]
            self.send_app(reply, int(action.get("record_size", 0)), action.get("trickle"))
            self.listener.write_log({"port": self.listener.port, "reply": hexs(reply)})
        then = action.get("then", "keep")
        if then == "keep" and headers.get("connection", "").lower() == "close":
            then = "close"
        return self.finish(then, action.get("alert", (2, 70)))

    def service(self, raw, headers):
        """The session-extension service, or 404 for any other path."""
        operation = operation_of(raw)
        if operation is None:
            return {"status": 404, "body": "not found"}
        clock = self.listener.clock
        if not clock.cookie_ok(headers):
            return {"status": 403, "body": "{ret:0}"}
        status, body = clock.answer(operation)
        return {"status": status, "body": body}


def operation_of(raw):
    """The session-extension operation a request asks for ("get-timeleft"), or None for any
    other path."""
    line = raw.split(b"\r\n", 1)[0].decode("latin-1")
    parts = line.split(" ")
    path = parts[1] if len(parts) > 1 else ""
    return path[len(SESSIONEXT_BASE):] if path.startswith(SESSIONEXT_BASE) else None


def parse_headers(head):
    headers = {}
    for line in head.decode("latin-1").split("\r\n")[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    return headers


REASONS = {200: "OK", 301: "Moved Permanently", 302: "Found", 400: "Bad Request",
           403: "Forbidden", 404: "Not Found", 500: "Internal Server Error"}


def hostile_action(reply):
    """The script action of one hostile reply: {"tls": hex} is sent inside TLS, {"raw": hex} on
    the socket below it; then the sending side is closed and the client's close awaited. The
    reply's "case" (the test's number for it) is logged with the connection."""
    if "raw" in reply:
        action = {"raw": reply["raw"], "then": "drain"}
    else:
        action = {"garbage_hex": reply.get("tls", ""), "then": "drain"}
    action["case"] = reply.get("case")
    return action


def build_reply(action):
    """The reply bytes for a scripted action: status line, headers, body."""
    if "garbage" in action:
        return action["garbage"].encode("latin-1")
    if "garbage_hex" in action:
        return binascii.unhexlify(action["garbage_hex"])
    status = int(action.get("status", 200))
    body = action.get("body", "").encode("latin-1")
    lines = ["HTTP/1.1 %d %s" % (status, action.get("reason", REASONS.get(status, "Status")))]
    if action.get("location"):
        lines.append("Location: " + action["location"])
    if action.get("set_cookie"):
        lines.append("Set-Cookie: " + action["set_cookie"])
    for name, value in action.get("headers", []):
        lines.append("%s: %s" % (name, value))
    if action.get("content_length", True) is True:
        lines.append("Content-Length: %d" % len(body))
    elif action.get("content_length") not in (False, None):
        lines.append("Content-Length: %s" % action["content_length"])
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


class Controller:
    """The JSON-line control channel a test drives the simulator through."""

    def __init__(self, sock):
        self.sock = sock
        self.listeners = {}

    def handle(self, request):
        cmd = request.get("cmd")
        if cmd == "make_certs":
            return make_certs(request)
        if cmd == "listen":
            listener = Listener(request)
            self.listeners[(request.get("host", "127.0.0.1"), listener.port)] = listener
            return {"port": listener.port}
        key = (request.get("host", "127.0.0.1"), int(request.get("port", 0)))
        listener = self.listeners.get(key)
        if listener is None:
            return {"error": "no such listener"}
        if cmd == "script":
            listener.add_script(request.get("actions", []))
            return {"ok": True}
        if cmd == "hostile":
            # Hostile replies made by the test's mutation engine (the simulator has none of its
            # own): each answers one request, inside TLS or on the socket below it, and the
            # connection is closed after it, so that no reply leaves the client waiting for more.
            listener.add_script([hostile_action(reply) for reply in request.get("replies", [])])
            if "sound" in request:
                listener.sound = set(request["sound"])
            return {"ok": True}
        if cmd == "log":
            return {"connections": listener.snapshot()}
        if cmd == "clock":
            listener.clock.set(request.get("idle"), request.get("life"))
            return {"ok": True}
        if cmd == "set_cert":
            # Later connections get this certificate (same port, another certificate).
            cfg = dict(listener.cfg, cert=request.get("cert"), key=request.get("key"))
            listener.ctx = Listener.make_context(cfg)
            return {"ok": True}
        if cmd == "close":
            listener.close()
            del self.listeners[key]
            return {"ok": True}
        return {"error": "unknown command"}

    def run(self):
        reader = self.sock.makefile("rb")
        for line in reader:
            try:
                reply = self.handle(json.loads(line))
            except Exception as e:  # the test sees the failure instead of a silent exit
                reply = {"error": "%s: %s" % (type(e).__name__, e)}
            self.sock.sendall((json.dumps(reply) + "\n").encode("utf-8"))
        for listener in self.listeners.values():
            listener.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--control", help="HOST:PORT of a test to connect back to")
    parser.add_argument("--listen", type=int, help="serve on this port (0: any, printed)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--tls", default="1.2", choices=["1.0", "1.1", "1.2", "any"])
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-ca")
    parser.add_argument("--request-cert", default="none",
                        choices=["none", "optional", "required"])
    parser.add_argument("--cookie", default="", help="session cookie the service requires")
    parser.add_argument("--idle", type=int, default=1800, help="idle time-out, seconds")
    parser.add_argument("--life", type=int, default=36000, help="session lifetime, seconds")
    parser.add_argument("--idle-warning", type=int, default=300)
    parser.add_argument("--life-warning", type=int, default=600)
    parser.add_argument("--life-extension", type=int, default=3600)
    parser.add_argument("--log",
                        help="append every connection, request and reply here (JSON lines)")
    args = parser.parse_args()

    return serve(parser, args)


def serve(parser, args):
    if args.control:
        host, port = args.control.rsplit(":", 1)
        sock = socket.create_connection((host, int(port)), timeout=10)
        sock.settimeout(None)
        Controller(sock).run()
        return 0
    if args.listen is None:
        parser.error("give --listen PORT or --control HOST:PORT")
    cfg = {"host": args.host, "port": args.listen, "tls": args.tls, "cert": args.cert,
           "key": args.key, "client_ca": args.client_ca, "request_cert": args.request_cert,
           "log_file": args.log,
           "session": {"cookie": args.cookie, "idle": args.idle, "life": args.life,
                       "idle_warning": args.idle_warning, "life_warning": args.life_warning,
                       "life_extension": args.life_extension}}
    listener = Listener(cfg)
    print("gateway simulator listening on %s:%d (TLS %s)" % (args.host, listener.port, args.tls),
          flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        listener.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
