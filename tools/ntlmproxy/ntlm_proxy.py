#!/usr/bin/env python3
"""A small HTTP CONNECT proxy for tests: demands NTLM, sends a well-formed challenge, checks the
client's NTLMv2 answer against one known user, domain and password, then relays bytes.

It listens on 127.0.0.1 (port 0 picks a free port) and prints "PORT <n>" on its first line of
standard output once it accepts connections. Every connection and every request head it reads is
appended to --log. --mode chooses a misbehaviour for tests of the client's error paths:
  ntlm             NTLM as described above (default)
  open             grants every CONNECT without authentication
  digest-only      answers 407 offering only Digest and Negotiate
  close-after-407  answers 407 (NTLM) and closes at once
  bad-status       answers a status line without a number
  trickle          answers 200 and then one header line a second, without an end (at most 120)
  silent           reads the request and never answers (until the client goes)
Targets are restricted to loopback addresses: this is a test peer, not a proxy for the world.
"""
import argparse
import base64
import hmac
import os
import select
import socket
import struct
import sys
import threading
import time

# ---- MD4 (the NT hash needs it; OpenSSL 3 hides it behind its legacy provider) ----


def _lrot(x, n):
    x &= 0xFFFFFFFF
    return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF


def md4(data):
    msg = bytearray(data)
    bit_len = (8 * len(data)) & 0xFFFFFFFFFFFFFFFF
    msg.append(0x80)
    while len(msg) % 64 != 56:
        msg.append(0)
    msg += struct.pack("<Q", bit_len)
    a, b, c, d = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    f = lambda x, y, z: (x & y) | (~x & z)
    g = lambda x, y, z: (x & y) | (x & z) | (y & z)
    h = lambda x, y, z: x ^ y ^ z
    for off in range(0, len(msg), 64):
        X = list(struct.unpack("<16I", msg[off:off + 64]))
        aa, bb, cc, dd = a, b, c, d
        for i in range(16):
            k = i
            s = (3, 7, 11, 19)[i % 4]
            if i % 4 == 0:
                a = _lrot(a + f(b, c, d) + X[k], s)
            elif i % 4 == 1:
                d = _lrot(d + f(a, b, c) + X[k], s)
            elif i % 4 == 2:
                c = _lrot(c + f(d, a, b) + X[k], s)
            else:
                b = _lrot(b + f(c, d, a) + X[k], s)
        for i in range(16):
            k = (i % 4) * 4 + i // 4
            s = (3, 5, 9, 13)[i % 4]
            if i % 4 == 0:
                a = _lrot(a + g(b, c, d) + X[k] + 0x5A827999, s)
            elif i % 4 == 1:
                d = _lrot(d + g(a, b, c) + X[k] + 0x5A827999, s)
            elif i % 4 == 2:
                c = _lrot(c + g(d, a, b) + X[k] + 0x5A827999, s)
            else:
                b = _lrot(b + g(c, d, a) + X[k] + 0x5A827999, s)
        order = (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15)
        for i in range(16):
            k = order[i]
            s = (3, 9, 11, 15)[i % 4]
            if i % 4 == 0:
                a = _lrot(a + h(b, c, d) + X[k] + 0x6ED9EBA1, s)
            elif i % 4 == 1:
                d = _lrot(d + h(a, b, c) + X[k] + 0x6ED9EBA1, s)
            elif i % 4 == 2:
                c = _lrot(c + h(d, a, b) + X[k] + 0x6ED9EBA1, s)
            else:
                b = _lrot(b + h(c, d, a) + X[k] + 0x6ED9EBA1, s)
        a = (a + aa) & 0xFFFFFFFF
        b = (b + bb) & 0xFFFFFFFF
        c = (c + cc) & 0xFFFFFFFF
        d = (d + dd) & 0xFFFFFFFF
    return struct.pack("<4I", a, b, c, d)


# ---- NTLM messages ----

SIGNATURE = b"NTLMSSP\0"
NEGOTIATE_UNICODE = 0x00000001
REQUEST_TARGET = 0x00000004
NEGOTIATE_SIGN = 0x00000010
NEGOTIATE_SEAL = 0x00000020
NEGOTIATE_NTLM = 0x00000200
NEGOTIATE_ALWAYS_SIGN = 0x00008000
TARGET_TYPE_DOMAIN = 0x00010000
NEGOTIATE_EXTENDED_SESSIONSECURITY = 0x00080000
NEGOTIATE_TARGET_INFO = 0x00800000
NEGOTIATE_VERSION = 0x02000000
NEGOTIATE_128 = 0x20000000
NEGOTIATE_KEY_EXCH = 0x40000000
NEGOTIATE_56 = 0x80000000


def nt_hash(password):
    return md4(password.encode("utf-16-le"))


def ntlmv2_hash(user, domain, password):
    return hmac.new(nt_hash(password), (user.upper() + domain).encode("utf-16-le"), "md5").digest()


def field(message, offset):
    """A security buffer (length, max length, offset) of a message; None when out of range."""
    if offset + 8 > len(message):
        return None
    length, _, start = struct.unpack_from("<HHI", message, offset)
    if start + length > len(message):
        return None
    return message[start:start + length]


def message_type(message):
    if len(message) < 12 or message[:8] != SIGNATURE:
        return 0
    return struct.unpack_from("<I", message, 8)[0]


def challenge_message(negotiate, server_challenge, domain, computer):
    client_flags = struct.unpack_from("<I", negotiate, 12)[0] if len(negotiate) >= 16 else 0
    flags = (NEGOTIATE_UNICODE | REQUEST_TARGET | NEGOTIATE_NTLM | NEGOTIATE_ALWAYS_SIGN |
             TARGET_TYPE_DOMAIN | NEGOTIATE_EXTENDED_SESSIONSECURITY | NEGOTIATE_TARGET_INFO |
             NEGOTIATE_VERSION | NEGOTIATE_128 | NEGOTIATE_56)
    flags |= client_flags & (NEGOTIATE_SIGN | NEGOTIATE_SEAL | NEGOTIATE_KEY_EXCH)
    target_name = domain.upper().encode("utf-16-le")
    pairs = b""
    for av_id, text in ((2, domain.upper()), (1, computer.upper()), (4, domain.lower()),
                        (3, computer.lower())):
        value = text.encode("utf-16-le")
        pairs += struct.pack("<HH", av_id, len(value)) + value
    filetime = int((time.time() + 11644473600) * 10000000)
    pairs += struct.pack("<HHQ", 7, 8, filetime)
    pairs += struct.pack("<HH", 0, 0)
    header = 56
    body = target_name + pairs
    message = SIGNATURE + struct.pack("<I", 2)
    message += struct.pack("<HHI", len(target_name), len(target_name), header)
    message += struct.pack("<I", flags)
    message += server_challenge + b"\0" * 8
    message += struct.pack("<HHI", len(pairs), len(pairs), header + len(target_name))
    message += struct.pack("<BBHBBBB", 6, 1, 7601, 0, 0, 0, 15)
    assert len(message) == header
    return message + body


def verify_authenticate(message, server_challenge, user, domain, password):
    """(True, user) when the NTLMv2 answer matches the password, else (False, reason)."""
    if message_type(message) != 3 or len(message) < 64:
        return False, "not an authenticate message"
    nt_response = field(message, 20)
    msg_domain = field(message, 28)
    msg_user = field(message, 36)
    if nt_response is None or msg_domain is None or msg_user is None:
        return False, "a field lies outside the message"
    flags = struct.unpack_from("<I", message, 60)[0]
    encoding = "utf-16-le" if flags & NEGOTIATE_UNICODE else "latin-1"
    try:
        got_user = msg_user.decode(encoding)
        got_domain = msg_domain.decode(encoding)
    except UnicodeDecodeError:
        return False, "undecodable user or domain"
    if got_user.upper() != user.upper() or got_domain.upper() != domain.upper():
        return False, "unknown user %s\\%s" % (got_domain, got_user)
    if len(nt_response) <= 24:
        return False, "not an NTLMv2 response (%d bytes)" % len(nt_response)
    proof, blob = nt_response[:16], nt_response[16:]
    expected = hmac.new(ntlmv2_hash(got_user, got_domain, password), server_challenge + blob,
                        "md5").digest()
    if not hmac.compare_digest(proof, expected):
        return False, "wrong password"
    return True, "%s\\%s" % (got_domain, got_user)


# ---- the proxy ----


class Log:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, text):
        if not self.path:
            return
        with self.lock, open(self.path, "a", encoding="utf-8") as f:
            f.write(text)


def read_head(conn, limit=65536):
    """The request head up to its empty line, or None when the client went or sent too much."""
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = conn.recv(4096)
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk
        if len(data) > limit:
            return None
    return data


def header(head, name):
    for line in head.split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name.lower():
            return value.strip()
    return None


def is_loopback(host):
    try:
        infos = socket.getaddrinfo(host, None)
    except OSError:
        return False
    return all(info[4][0] in ("127.0.0.1", "::1") or info[4][0].startswith("127.")
               for info in infos)


def relay(a, b):
    sockets = [a, b]
    while True:
        readable, _, _ = select.select(sockets, [], [], 300)
        if not readable:
            return
        for s in readable:
            try:
                data = s.recv(65536)
            except OSError:
                return
            if not data:
                return
            (b if s is a else a).sendall(data)


def send(conn, text):
    conn.sendall(text.encode("latin-1"))


def proxy_auth_required(conn, challenge=None, close=False):
    value = "NTLM" if challenge is None else "NTLM " + base64.b64encode(challenge).decode()
    send(conn, "HTTP/1.1 407 Proxy Authentication Required\r\n"
         "Proxy-Authenticate: %s\r\n"
         "Content-Length: 0\r\n"
         "Proxy-Connection: %s\r\n\r\n" % (value, "close" if close else "keep-alive"))


def grant(conn, head, log, peer):
    target = head.split(b"\r\n", 1)[0].split(b" ")[1].decode("latin-1")
    host, _, port = target.rpartition(":")
    host = host.strip("[]")
    if not port.isdigit() or not is_loopback(host):
        send(conn, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
        log.write("%s refused target %s\n" % (peer, target))
        return
    try:
        upstream = socket.create_connection((host, int(port)), timeout=10)
    except OSError as e:
        send(conn, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
        log.write("%s cannot reach %s: %s\n" % (peer, target, e))
        return
    upstream.settimeout(None)
    send(conn, "HTTP/1.1 200 Connection established\r\n\r\n")
    log.write("%s GRANTED %s\n" % (peer, target))
    try:
        relay(conn, upstream)
    finally:
        upstream.close()


def serve(conn, peer, args, log):
    log.write("%s CONNECTED\n" % peer)
    server_challenge = os.urandom(8)
    while True:
        head = read_head(conn)
        if head is None:
            log.write("%s CLOSED\n" % peer)
            return
        log.write("%s REQUEST %r\n" % (peer, head.decode("latin-1")))
        if not head.upper().startswith(b"CONNECT "):
            send(conn, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        if args.mode == "open":
            return grant(conn, head, log, peer)
        if args.mode == "digest-only":
            send(conn, "HTTP/1.1 407 Proxy Authentication Required\r\n"
                 "Proxy-Authenticate: Digest realm=\"test\", nonce=\"abc\"\r\n"
                 "Proxy-Authenticate: Negotiate\r\n"
                 "Content-Length: 0\r\n\r\n")
            continue
        if args.mode == "close-after-407":
            proxy_auth_required(conn, close=True)
            return
        if args.mode == "bad-status":
            send(conn, "HTTP/1.1 abc Unknown\r\n\r\n")
            return
        if args.mode == "trickle":
            send(conn, "HTTP/1.1 200 Connection established\r\n")
            for i in range(120):
                time.sleep(1)
                send(conn, "X-Trickle: %d\r\n" % i)
            return
        if args.mode == "silent":
            while conn.recv(4096):
                pass
            return
        authorization = header(head, b"Proxy-Authorization")
        if not authorization or not authorization.upper().startswith(b"NTLM "):
            proxy_auth_required(conn)
            continue
        try:
            token = base64.b64decode(authorization[5:].strip(), validate=True)
        except ValueError:
            log.write("%s BAD TOKEN\n" % peer)
            proxy_auth_required(conn, close=True)
            return
        kind = message_type(token)
        if kind == 1:
            log.write("%s NTLM NEGOTIATE\n" % peer)
            proxy_auth_required(conn, challenge_message(token, server_challenge, args.domain,
                                                        "PROXYHOST"))
            continue
        if kind == 3:
            ok, detail = verify_authenticate(token, server_challenge, args.user, args.domain,
                                             args.password)
            log.write("%s NTLM AUTHENTICATE %s %s\n" % (peer, "OK" if ok else "FAILED", detail))
            if ok:
                return grant(conn, head, log, peer)
            proxy_auth_required(conn, close=True)
            return
        log.write("%s NTLM message of type %d\n" % (peer, kind))
        proxy_auth_required(conn, close=True)
        return


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--user", default="proxyuser")
    parser.add_argument("--domain", default="TESTDOM")
    parser.add_argument("--password", default="Pr0xy-Pass")
    parser.add_argument("--mode", default="ntlm",
                        choices=["ntlm", "open", "digest-only", "close-after-407", "bad-status",
                                 "trickle", "silent"])
    parser.add_argument("--log", default="")
    parser.add_argument("--lifetime", type=int, default=1800,
                        help="seconds without a new connection after which the proxy exits by "
                             "itself (a forgotten proxy goes; a long run keeps it)")
    args = parser.parse_args()
    log = Log(args.log)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(64)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    # The lifetime counts from the last connection: a bench or test run through the proxy may last
    # longer than the lifetime, and a proxy that left in the middle of it failed every request
    # after that with a refused connection.
    while True:
        listener.settimeout(args.lifetime)
        try:
            conn, address = listener.accept()
        except socket.timeout:
            break
        conn.settimeout(None)
        peer = "%s:%d" % address[:2]

        def run(conn=conn, peer=peer):
            try:
                serve(conn, peer, args, log)
            except OSError as e:
                log.write("%s ERROR %s\n" % (peer, e))
            finally:
                conn.close()

        threading.Thread(target=run, daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
