#!/usr/bin/python3
"""Drives the WebSocket service as pages and hostile clients do: Debian's
python3-websockets for well-formed traffic, raw sockets for crafted frames
and handshakes. Starts the service itself against the shared virtual token.
Usage: web_websocket_client.py <service program> <virtual token tool> <idle s at the cap> <idle s to close>
(the service's idle limits, shortened in test builds)"""
import asyncio
import base64
import json
import os
import re
import socket
import struct
import subprocess
import sys
import time

import websockets

import webtest

PORT = 8672
URI = "ws://127.0.0.1:%d/" % PORT
TYPE2_APP = "KorvAppPlexoraV2"
USER_PIN = "Qz7Kp9Lw"
SO_PIN = "Admin1234"
SECRET_PIN = "Wr0ngPin83x"
FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL: " + what, file=sys.stderr, flush=True)


def listening(host, port):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


class Token:
    """The shared virtual token service through its command-line tool."""

    def __init__(self, tool):
        self.tool = tool

    def run(self, *args):
        out = subprocess.run([self.tool] + list(args), check=True, capture_output=True, text=True)
        return out.stdout.splitlines()

    def add_type2(self, serial):
        line = self.run("create", "kind=hid2", "pid=0xC10F", "card=type2", "plug=0", "ports=1.6")[0]
        dev = line.split("=", 1)[1]
        self.run("card", "id=" + dev, "op=set", "serial=" + serial)
        self.run("card", "id=" + dev, "op=app", "name=" + TYPE2_APP, "so=" + SO_PIN, "user=" + USER_PIN)
        self.run("plug", "id=" + dev)
        return dev

    def commands(self, dev):
        return [l for l in self.run("trace", "id=" + dev, "what=commands") if l.strip()]

    def clear(self, dev):
        self.run("clear-trace", "id=" + dev)


class Service:
    def __init__(self, program, logdir, name="service"):
        self.out = open(os.path.join(logdir, name + ".out"), "w+b")
        self.proc = subprocess.Popen([program, "--sync"], stdout=self.out, stderr=subprocess.STDOUT)

    def wait_listening(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("the service ended with %d before listening" % self.proc.returncode)
            if listening("127.0.0.1", PORT) and listening("::1", PORT):
                return
            time.sleep(0.05)
        raise RuntimeError("the service did not listen on %d" % PORT)

    def output(self):
        self.out.flush()
        self.out.seek(0)
        return self.out.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


def request(type_, tab, **members):
    body = {"Type": type_, "TabID": tab}
    body.update(members)
    return json.dumps(body, separators=(",", ":"))


async def ask(ws, text, timeout=60):
    await ws.send(text)
    return await asyncio.wait_for(ws.recv(), timeout)


# ---- raw sockets --------------------------------------------------------------

def raw_handshake(host_header=None, origin=None, family=socket.AF_INET, address="127.0.0.1", before=(),
                  extra=b""):
    """Opens a connection with a hand-made handshake, after the plain HTTP
    requests before (each answer read whole) and followed at once by extra;
    returns (socket, status line)."""
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(10)
    sock.connect((address, PORT))
    for plain in before:
        sock.sendall(plain)
        read_http_answer(sock)
    key = base64.b64encode(os.urandom(16)).decode()
    lines = ["GET / HTTP/1.1", "Host: " + (host_header or "127.0.0.1:%d" % PORT), "Upgrade: websocket",
             "Connection: Upgrade", "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13"]
    if origin is not None:
        lines.append("Origin: " + origin)
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + extra)
    head = read_http_answer(sock, body=False)
    return sock, head.split(b"\r\n", 1)[0].decode(errors="replace")


def read_http_answer(sock, body=True):
    """The head of the next HTTP answer, read byte by byte (so nothing after
    it is taken), and its body of Content-Length bytes when asked."""
    head = b""
    try:
        while not head.endswith(b"\r\n\r\n"):
            chunk = sock.recv(1)
            if not chunk:
                break
            head += chunk
        length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        left = int(length.group(1)) if body and length else 0
        while left > 0:
            chunk = sock.recv(left)
            if not chunk:
                break
            left -= len(chunk)
    except OSError:
        pass
    return head


def frame(opcode, payload, fin=True, mask=True, rsv=0, length=None):
    first = (0x80 if fin else 0) | (rsv << 4) | opcode
    n = len(payload) if length is None else length
    second = 0x80 if mask else 0
    if n < 126:
        head = struct.pack("!BB", first, second | n)
    elif n < 65536:
        head = struct.pack("!BBH", first, second | 126, n)
    else:
        head = struct.pack("!BBQ", first, second | 127, n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def read_frame(sock):
    """(opcode, payload) of the next frame, or None when the connection ended."""
    def exact(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data
    try:
        first, second = exact(2)
        n = second & 0x7F
        if n == 126:
            (n,) = struct.unpack("!H", exact(2))
        elif n == 127:
            (n,) = struct.unpack("!Q", exact(8))
        return first & 0x0F, exact(n)
    except (EOFError, OSError):
        return None


def close_code(sock):
    """The close code the server sent (None when it closed without a close
    frame) and the texts it sent before."""
    texts = []
    while True:
        got = read_frame(sock)
        if got is None:
            return None, texts
        opcode, payload = got
        if opcode == 1:
            texts.append(payload)
        if opcode == 8:
            return (struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None), texts


# ---- the cases ------------------------------------------------------------------

def check_listeners():
    out = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True, check=True).stdout
    local = sorted(line.split()[3] for line in out.splitlines() if line.split()[3].endswith(":%d" % PORT))
    check(local == ["127.0.0.1:%d" % PORT, "[::1]:%d" % PORT], "listeners on %d: %s" % (PORT, local))
    # A connection to a non-loopback address of this machine is refused.
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.connect(("192.0.2.1", 9))
        address = probe.getsockname()[0]
    except OSError:
        address = None
    finally:
        probe.close()
    if address and not address.startswith("127."):
        check(not listening(address, PORT), "a connection to %s:%d was accepted" % (address, PORT))


async def check_host_and_origin(token, dev):
    token.clear(dev)
    # Pages on loopback ports this account serves; one on a port nobody serves is refused.
    own, unserved = webtest.own_origins()
    served = [None] + own
    for origin in served:
        try:
            async with websockets.connect(URI, origin=origin) as ws:
                answer = json.loads(await ask(ws, request("kvLongDataTrans", "o", InputMsg="hi")))
                check(answer["StringResult"] == "00000000---hi", "origin %s: answer %s" % (origin, answer))
        except Exception as e:  # noqa: BLE001 - any failure is the finding
            check(False, "origin %s was not served: %r" % (origin, e))
    refused_origins = ["http://127.0.0.2:%d" % PORT, "null", "https://evil.example", own[0] + "/x", unserved]
    for origin in refused_origins:
        try:
            async with websockets.connect(URI, origin=origin, open_timeout=10) as ws:
                await ws.send(request("kvKeyEnum", "evil"))
                check(False, "origin %s was served" % origin)
        except (websockets.exceptions.InvalidHandshake, OSError, EOFError):
            pass
    # Host names another machine (DNS rebinding), and the Origin table again by hand.
    table = [("evil.example:%d" % PORT, None, False), ("127.0.0.1:%d" % PORT, None, True),
             ("localhost", None, True), ("[::1]:%d" % PORT, own[1], True), ("[::1]:%d" % PORT, unserved, False),
             ("127.0.0.1:9999", None, False), ("127.0.0.1:%d" % PORT, "null", False),
             ("127.0.0.1:%d" % PORT, "https://evil.example", False)]
    for host, origin, ok in table:
        sock, status = raw_handshake(host, origin)
        upgraded = status.startswith("HTTP/1.1 101")
        check(upgraded == ok, "Host %s Origin %s: %r" % (host, origin, status))
        if upgraded:
            sock.sendall(frame(1, request("kvKeyEnum", "raw").encode()))
            read_frame(sock)
        sock.close()
    # Only the served kvKeyEnum requests above reached the token; the refused ones did not.
    # (kvLongDataTrans never reaches the token.)
    commands = token.commands(dev)
    token.clear(dev)
    return commands


async def check_protocol(serial):
    async with websockets.connect(URI) as ws:
        # The answer is exactly the JSON text: no terminator, no newline.
        await ws.send(request("kvKeyEnum", "7"))
        text = await asyncio.wait_for(ws.recv(), 60)
        check(isinstance(text, str), "the answer is not a text message")
        check(not text.endswith("\n") and "\0" not in text, "the answer carries a newline or zero byte")
        answer = json.loads(text)
        check(answer.get("TabID") == "7" and answer.get("Type") == "kvKeyEnum", "kvKeyEnum answer %s" % answer)
        check(serial in answer.get("StringResult", ""), "the token %s is not listed: %s" % (serial, answer))
        # Two requests back to back are answered in order.
        await ws.send(request("kvLongDataTrans", "a", InputMsg="first"))
        await ws.send(request("kvLongDataTrans", "b", InputMsg="second"))
        one = json.loads(await asyncio.wait_for(ws.recv(), 10))
        two = json.loads(await asyncio.wait_for(ws.recv(), 10))
        check(one["StringResult"] == "00000000---first" and two["StringResult"] == "00000000---second",
              "back-to-back answers %s %s" % (one, two))
        # A request in three fragments is answered once.
        body = request("kvLongDataTrans", "f", InputMsg="fragmented")
        await ws.send([body[:10], body[10:20], body[20:]])
        answer = json.loads(await asyncio.wait_for(ws.recv(), 10))
        check(answer["StringResult"] == "00000000---fragmented", "fragmented answer %s" % answer)
        try:
            extra = await asyncio.wait_for(ws.recv(), 0.5)
            check(False, "a second answer to a fragmented request: %s" % extra)
        except asyncio.TimeoutError:
            pass
        # Up to 10239 bytes are served; 10240 and more get the parse failure,
        # and more than the 1 MiB that libwebsockets hands over at once the
        # length error; each exactly one answer.
        for size, status in ((10239, None), (10240, "E0600007"), (10241, "E0600007"), (100000, "E0600007"),
                             (1 << 20, "E0600007"), ((1 << 20) + 1, "E0600005"), (2 << 20, "E0600005")):
            filler = "TabID" if size == 2 << 20 else "InputMsg"
            head = json.dumps({"Type": "kvLongDataTrans", filler: ""}, separators=(",", ":"))[:-2]
            body = head + "x" * (size - len(head) - 2) + '"}'
            check(len(body) == size, "built %d bytes, not %d" % (len(body), size))
            answer = json.loads(await ask(ws, body, 30))
            if status is None:
                check(answer["StringResult"] == "00000000---" + "x" * (size - len(head) - 2),
                      "%d bytes not served: %s" % (size, answer["StringResult"][:40]))
            else:
                check(answer == {"StringResult": status, "TabID": "", "Type": ""},
                      "%d bytes (%s): %s" % (size, filler, str(answer)[:200]))
        try:
            extra = await asyncio.wait_for(ws.recv(), 1)
            check(False, "a second answer to an over-long request: %s" % extra[:80])
        except asyncio.TimeoutError:
            pass
        # Malformed JSON gets the parse failure and the connection stays.
        answer = json.loads(await ask(ws, '{"Type":', 10))
        check(answer["StringResult"] == "E0600007", "malformed JSON: %s" % answer)
        # A binary message closes with 1003.
        await ws.send(b"binary")
        try:
            await asyncio.wait_for(ws.recv(), 10)
            check(False, "a binary message was answered")
        except websockets.exceptions.ConnectionClosed as e:
            check(e.rcvd is not None and e.rcvd.code == 1003, "binary close: %r" % e.rcvd)
    # An empty message gets no answer and its connection is closed.
    async with websockets.connect(URI) as ws:
        await ws.send("")
        try:
            got = await asyncio.wait_for(ws.recv(), 10)
            check(False, "an empty message was answered: %r" % got)
        except websockets.exceptions.ConnectionClosed:
            pass
        except asyncio.TimeoutError:
            check(False, "the connection of an empty message stayed open")


async def check_bad_frames():
    """Each crafted frame closes its own connection unanswered; another one
    keeps being served."""
    async with websockets.connect(URI) as bystander:
        unmasked = request("kvLongDataTrans", "unmasked", InputMsg="served").encode()
        cases = [
            ("invalid UTF-8", frame(1, b'{"Type":"\xff\xfe"}'), 1007),
            # A client's frames are masked (RFC 6455 section 5.1).
            ("unmasked frame", frame(1, unmasked, mask=False), 1002),
            ("unmasked frame after a masked one",
             frame(1, request("kvLongDataTrans", "masked", InputMsg="served").encode()) +
             frame(1, unmasked, mask=False), 1002),
            ("unmasked 200-byte frame", frame(1, request("kvLongDataTrans", "u", InputMsg="x" * 150).encode(),
                                             mask=False), 1002),
            ("unmasked ping", frame(9, b"p", mask=False), 1002),
            ("unmasked continuation", frame(1, b'{"Type":', fin=False) + frame(0, b'"kvKeyEnum"}', mask=False),
             1002),
            ("reserved bits", frame(1, b'{"Type":"kvKeyEnum"}', rsv=4), 1002),
            ("opcode 3", frame(3, b"abc"), 1002),
            ("200-byte ping", frame(9, b"p" * 200), None),
            ("2^63 length", frame(1, b"", length=1 << 63), None),
            ("2^63 length with payload", frame(1, b"x" * 100, length=(1 << 63) + 100), None),
        ]
        for what, data, code in cases:
            sock, status = raw_handshake()
            check(status.startswith("HTTP/1.1 101"), "%s: handshake %r" % (what, status))
            try:
                sock.sendall(data)
            except OSError:
                pass
            got, texts = close_code(sock)
            if code is not None:
                check(got == code, "%s: close code %s, not %d" % (what, code_text(got), code))
            # Only a masked request before the bad frame may have been answered.
            tabs = [json.loads(t).get("TabID") for t in texts]
            check(all(tab == "masked" for tab in tabs), "%s was answered: %r" % (what, texts))
            sock.close()
            answer = json.loads(await ask(bystander, request("kvLongDataTrans", "by", InputMsg=what), 10))
            check(answer["StringResult"] == "00000000---" + what, "bystander after %s: %s" % (what, answer))
    # A frame the client sent with its handshake is the connection's first;
    # plain requests on the connection before the upgrade, and their bodies,
    # are no frames.
    early = request("kvLongDataTrans", "early", InputMsg="served").encode()
    masked, unmasked = frame(1, early), frame(1, early, mask=False)
    plain = b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % PORT

    def post(body):
        return b"POST / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n\r\n" % (PORT, len(body)) + body
    # A body that reads as the header of an unmasked frame with a 2^63-byte payload.
    frame_like = post(bytes.fromhex("81FF000000007FFFFFFF01020304"))
    hello = post(b"hello")
    cases = [("unmasked frame with the handshake", (), unmasked, b"", False),
             ("masked frame with the handshake", (), masked, b"", True),
             ("upgrade after a plain request", (plain,), b"", masked, True),
             ("masked frame after a frame-like body", (frame_like,), b"", masked, True),
             ("unmasked frame after a frame-like body", (frame_like,), b"", unmasked, False),
             ("masked frame after a text body", (hello,), b"", masked, True),
             ("unmasked frame after a text body", (hello,), b"", unmasked, False),
             ("masked frame after three plain requests", (hello, plain, frame_like), b"", masked, True),
             ("unmasked frame after three plain requests", (hello, plain, frame_like), b"", unmasked, False)]
    for what, before, extra, after, served in cases:
        sock, status = raw_handshake(before=before, extra=extra)
        check(status.startswith("HTTP/1.1 101"), "%s: handshake %r" % (what, status))
        if after:
            sock.sendall(after)
        if served:
            got = read_frame(sock)
            check(got is not None and got[0] == 1 and json.loads(got[1]).get("TabID") == "early",
                  "%s: not served: %r" % (what, got))
        else:
            got, texts = close_code(sock)
            check(got == 1002 and not texts, "%s: close code %s, answers %r" % (what, code_text(got), texts))
        sock.close()
    # A plain HTTP request is answered 404 at once.
    started = time.monotonic()
    out = subprocess.run(["curl", "-si", "--max-time", "5", "http://127.0.0.1:%d/" % PORT],
                         capture_output=True, text=True)
    check(out.stdout.startswith("HTTP/1.1 404"), "plain HTTP: %r" % out.stdout[:60])
    check(time.monotonic() - started < 3, "plain HTTP took %.1f s" % (time.monotonic() - started))


def check_among_many_connections():
    """A connection stays checked however many others came and went: after
    300 connections that closed at once, a masked frame on it is answered and
    an unmasked one closes it with 1002."""
    sock, status = raw_handshake()
    check(status.startswith("HTTP/1.1 101"), "handshake before the others: %r" % status)
    for _ in range(300):
        socket.create_connection(("127.0.0.1", PORT), timeout=10).close()
    # Connections are taken in the order they came: once a later one is
    # answered, the service has taken in all 300.
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as later:
        later.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % PORT)
        check(read_http_answer(later).startswith(b"HTTP/1.1 404"), "no answer after 300 connections")
    sock.sendall(frame(1, request("kvLongDataTrans", "many", InputMsg="served").encode()))
    got = read_frame(sock)
    check(got is not None and got[0] == 1 and json.loads(got[1]).get("TabID") == "many",
          "a masked frame after 300 other connections: %r" % (got,))
    sock.sendall(frame(1, request("kvLongDataTrans", "many", InputMsg="unmasked").encode(), mask=False))
    got, texts = close_code(sock)
    check(got == 1002 and not texts,
          "an unmasked frame after 300 other connections: close code %s, answers %r" % (code_text(got), texts))
    sock.close()


def code_text(code):
    return "none" if code is None else str(code)


async def check_concurrent_clients(idle_at_cap):
    """32 clients with their own TabIDs get exactly their own answers; a 33rd
    is refused while none of them has been idle for the limit."""
    since = time.monotonic()
    clients = [await websockets.connect(URI) for _ in range(32)]
    try:
        try:
            extra = await websockets.connect(URI, open_timeout=10)
            await extra.close()
            check(time.monotonic() - since >= idle_at_cap, "a 33rd connection was accepted")
        except (websockets.exceptions.InvalidHandshake, OSError, EOFError, asyncio.TimeoutError):
            pass

        async def one(i, ws):
            for n in range(5):
                await ws.send(request("kvLongDataTrans", "tab%d" % i, InputMsg="%d-%d" % (i, n)))
            got = [json.loads(await asyncio.wait_for(ws.recv(), 120)) for _ in range(5)]
            want = [{"StringResult": "00000000---%d-%d" % (i, n), "TabID": "tab%d" % i, "Type": "kvLongDataTrans"}
                    for n in range(5)]
            check(got == want, "client %d got %s" % (i, got))

        await asyncio.gather(*(one(i, ws) for i, ws in enumerate(clients)))
        await clients.pop().close()
        await asyncio.sleep(0)
        # Once one has closed, a new connection is served (the close is seen on the next pass).
        deadline = time.monotonic() + 10
        while True:
            try:
                async with websockets.connect(URI, open_timeout=5) as ws:
                    answer = json.loads(await ask(ws, request("kvLongDataTrans", "new", InputMsg="ok"), 10))
                    check(answer["StringResult"] == "00000000---ok", "the replacement got %s" % answer)
                break
            except (websockets.exceptions.InvalidHandshake, OSError, EOFError):
                if time.monotonic() > deadline:
                    check(False, "no connection after one of 32 closed")
                    break
                await asyncio.sleep(0.1)
    finally:
        for ws in clients:
            await ws.close()


async def check_idle_connections(idle_at_cap, idle_close):
    """The cap of 32 does not lock pages out: at the cap a new handshake gets
    in once the longest-idle connection has been idle for the limit, and that
    one is closed (1001); any connection idle for the longer limit is closed,
    pings or not."""
    refused = (websockets.exceptions.InvalidHandshake, OSError, EOFError, asyncio.TimeoutError)

    async def admitted():
        # The connections of the checks before may still be closing.
        deadline = time.monotonic() + 10
        while True:
            try:
                return await websockets.connect(URI, open_timeout=5, ping_interval=None)
            except refused:
                if time.monotonic() > deadline:
                    raise
                await asyncio.sleep(0.1)

    clients = [await admitted()]
    first_since = time.monotonic()
    clients += [await admitted() for _ in range(31)]
    newcomer = None
    try:
        # All but the first send a request: the first is the longest idle.
        for i, ws in enumerate(clients[1:]):
            answer = json.loads(await ask(ws, request("kvLongDataTrans", "idle%d" % i, InputMsg="busy"), 30))
            check(answer["StringResult"] == "00000000---busy", "client %d before the limit: %s" % (i, answer))
        while newcomer is None:
            try:
                newcomer = await websockets.connect(URI, open_timeout=5, ping_interval=None)
                admitted_after = time.monotonic() - first_since
            except refused:
                if time.monotonic() - first_since > idle_at_cap + 30:
                    check(False, "no 33rd connection %d s after the idle limit" % 30)
                    return
                await asyncio.sleep(0.2)
        check(admitted_after >= idle_at_cap - 0.5, "the 33rd connection got in after %.1f s, before the %d s "
              "idle limit" % (admitted_after, idle_at_cap))
        try:
            got = await asyncio.wait_for(clients[0].recv(), 10)
            check(False, "the longest-idle connection got %r instead of its close" % got)
        except websockets.exceptions.ConnectionClosed as e:
            check(e.rcvd is not None and e.rcvd.code == 1001,
                  "the longest-idle connection closed with %r" % e.rcvd)
        except asyncio.TimeoutError:
            check(False, "the longest-idle connection stayed open")
        for name, ws in (("the newcomer", newcomer), ("a busy client", clients[1])):
            answer = json.loads(await ask(ws, request("kvLongDataTrans", "after", InputMsg="served"), 30))
            check(answer["StringResult"] == "00000000---served", "%s after the 33rd got in: %s" % (name, answer))
    finally:
        for ws in clients + ([newcomer] if newcomer else []):
            await ws.close()
    # Idle for the longer limit, even while answering pings: closed.
    async with websockets.connect(URI, ping_interval=1, ping_timeout=30) as ws:
        since = time.monotonic()
        try:
            got = await asyncio.wait_for(ws.recv(), idle_close + 30)
            check(False, "an idle connection got %r" % got)
        except websockets.exceptions.ConnectionClosed as e:
            idle = time.monotonic() - since
            check(e.rcvd is not None and e.rcvd.code == 1001, "the idle connection closed with %r" % e.rcvd)
            check(idle_close - 0.5 <= idle <= idle_close + 10,
                  "the idle connection closed after %.1f s, not %d s" % (idle, idle_close))
        except asyncio.TimeoutError:
            check(False, "a connection idle for %d s stayed open" % (idle_close + 30))


# The sanitizers' own memory: terabytes of mappings that hold nothing of the
# program's own (AddressSanitizer's shadow; ThreadSanitizer's shadow and its
# meta shadow of blocks and locks).
SANITIZER_MEMORY = ((0x00007FFF8000, 0x10007FFF8000),
                    (0x010000000000, 0x200000000000),
                    (0x300000000000, 0x340000000000))


def memory_copies(pid, needles):
    """How often each needle occurs in the readable memory of the process."""
    regions = []
    with open("/proc/%d/maps" % pid) as maps:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            name = fields[5] if len(fields) > 5 else ""
            if "r" not in fields[1] or name in ("[vvar]", "[vsyscall]"):
                continue
            if any(start < high and end > low for low, high in SANITIZER_MEMORY):
                continue
            regions.append((start, end))
    counts = dict.fromkeys(needles, 0)
    overlap = max(len(n) for n in needles) - 1
    with open("/proc/%d/mem" % pid, "rb", buffering=0) as mem:
        for start, end in regions:
            tail = b""
            pos = start
            while pos < end:
                try:
                    mem.seek(pos)
                    data = mem.read(min(1 << 22, end - pos))
                except OSError:
                    break
                if not data:
                    break
                window = tail + data
                for needle in needles:
                    # Occurrences that end in the new data (the rest were counted before).
                    at = window.find(needle, max(0, len(tail) - len(needle) + 1))
                    while at >= 0:
                        counts[needle] += 1
                        at = window.find(needle, at + 1)
                tail = window[-overlap:] if overlap else b""
                pos += len(data)
    return counts


# PINs of 16, 29 and 64 characters for a token that is not there: read from
# the request all the same.
LONG_PINS = [("Lp%d-Xv3Rq8Wz2TnJ5hB7cY4mK9dF6gH1sL0pQaZ" * 2 % (n, n))[:n] for n in (16, 29, 64)]


async def check_no_secret(service, serial):
    """Once a wrong and a right PIN were verified, and long PINs sent for a
    token that is not there, the service's memory holds none of them (the
    buffers of requests and answers are wiped, and the PIN members never pass
    the JSON reader's temporaries), and its output neither."""
    async with websockets.connect(URI) as ws:
        for pin in (SECRET_PIN, USER_PIN):
            text = request("kvKeyVerifyPin", "pin", KeySn=serial, PinType="1", Pin=pin)
            answer = json.loads(await ask(ws, text, 60))
            check(answer["StringResult"].startswith("00000000") == (pin == USER_PIN),
                  "verifying %s: %s" % ("the user PIN" if pin == USER_PIN else "a wrong PIN", answer))
        for pin in LONG_PINS:
            text = request("kvKeyVerifyPin", "pin", KeySn="NOSUCHTOKEN", PinType="1", Pin=pin)
            answer = json.loads(await ask(ws, text, 60))
            check(not answer["StringResult"].startswith("00000000"), "a PIN for no token: %s" % answer)
        marker = b"TolvenWebSocket%d" % PORT  # the service's mutex name: the scan sees its memory
        # A freed block's first bytes are the allocator's: its last ones are
        # what is left of a copy.
        pins = [p.encode() for p in [SECRET_PIN, USER_PIN] + LONG_PINS]
        tails = [p[-8:] for p in pins[2:]]
        counts = memory_copies(service.proc.pid, pins + tails + [marker])
    check(counts[marker] > 0, "the memory scan did not find the mutex name: %s" % counts)
    check(all(counts[p] == 0 for p in pins + tails), "copies of the PINs in the service's memory: %s" % counts)


async def wait_for_token(serial):
    """Until the method service lists the new token (the token library's rescan)."""
    deadline = time.monotonic() + 30
    async with websockets.connect(URI) as ws:
        while time.monotonic() < deadline:
            answer = json.loads(await ask(ws, request("kvKeyEnum", "wait")))
            if serial in answer["StringResult"]:
                return
            await asyncio.sleep(0.1)
    raise RuntimeError("the token %s was never listed" % serial)


def check_service(program, token, dev, serial, idle_at_cap, idle_close, logdir):
    """The service on the token's device, its output in logdir."""
    service = Service(program, logdir)
    try:
        service.wait_listening()
        check_listeners()
        asyncio.run(wait_for_token(serial))
        commands = asyncio.run(check_host_and_origin(token, dev))
        check(not any("evil" in c for c in commands), "refused requests reached the token")
        # The refused handshakes sent nothing: a refused kvKeyEnum would show as
        # token commands beyond those of the served raw kvKeyEnum requests.
        asyncio.run(check_protocol(serial))
        asyncio.run(check_bad_frames())
        check_among_many_connections()
        asyncio.run(check_concurrent_clients(idle_at_cap))
        asyncio.run(check_idle_connections(idle_at_cap, idle_close))
        asyncio.run(check_no_secret(service, serial))

        # A second instance ends with 18 (0xE0600012) while the first serves on.
        second = Service(program, logdir, "second")
        check(second.proc.wait(30) == 18, "a second instance ended with %s" % second.proc.returncode)
        check(second.proc.returncode == 18, "")

        async def still_served():
            async with websockets.connect(URI) as ws:
                answer = json.loads(await ask(ws, request("kvLongDataTrans", "s", InputMsg="alive"), 10))
                check(answer["StringResult"] == "00000000---alive", "after the second instance: %s" % answer)
        asyncio.run(still_served())
        check(service.proc.poll() is None, "the service ended on input")
    finally:
        service.stop()
        token.run("remove", "id=" + dev)
    output = service.output()
    check(all(p.encode() not in output for p in [SECRET_PIN] + LONG_PINS), "the service printed a PIN")
    check(b"request: kvKeyVerifyPin TabID pin" in output, "the service did not log the method and tab")


def main():
    program, tool = sys.argv[1], sys.argv[2]
    idle_at_cap, idle_close = int(sys.argv[3]), int(sys.argv[4])
    for host in ("127.0.0.1", "::1"):
        if listening(host, PORT):
            print("FAIL: something already listens on %s port %d; stop it first" % (host, PORT), file=sys.stderr)
            return 1
    token = Token(tool)
    serial = "WS%08X0001" % os.getpid()
    dev = token.add_type2(serial)
    with webtest.LogFolder("web-ws-", FAILURES) as logdir:
        check_service(program, token, dev, serial, idle_at_cap, idle_close, logdir)
    if FAILURES:
        print("%d failure(s)" % len(FAILURES), file=sys.stderr)
        return 1
    print("all WebSocket checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
