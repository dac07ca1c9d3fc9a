#!/usr/bin/python3
"""Both servers run as this account (the user); a second local account tries
them as a local program would, without an Origin, and serves a page of his
own that the user's browser loads. Every one of his requests is refused with
a clear error and spends nothing (no card command, no PIN try, no dialog);
the user's own programs and pages on her own loopback ports are served.
Needs root, to run the second account's half under another uid.
Usage: web_other_account.py <WebSocket program> <signing server> <virtual token tool> <dialog log>
                            <dialog server> <folder a page may read files from>"""
import asyncio
import base64
import json
import os
import signal
import socket
import subprocess
import sys
import time

import websockets

import webtest
from webtest import CERT_PORT, WS_PORT, check

HER_PIN = "12345678"
WRONG_PIN = "87654321"
# Processes of hers that answer his connections at most.
REFUSING_CHILDREN = 8
# An account that owns nothing on this machine.
HIS_UID = 48231
WS_URI = "ws://127.0.0.1:%d/" % WS_PORT
SKIP = 77


def ws_request(type_, **members):
    body = {"Type": type_, "TabID": "t"}
    body.update(members)
    return json.dumps(body, separators=(",", ":"))


async def ws_ask(text, origin=None):
    """("served", answer) or ("refused", what the client saw)."""
    try:
        async with websockets.connect(WS_URI, origin=origin, open_timeout=10) as ws:
            await ws.send(text)
            return "served", json.loads(await asyncio.wait_for(ws.recv(), 60))["StringResult"]
    except websockets.exceptions.InvalidStatusCode as e:
        return "refused", "HTTP %d" % e.status_code
    except websockets.exceptions.ConnectionClosed as e:
        return "refused", "closed %s %s" % (e.rcvd.code if e.rcvd else None, e.rcvd.reason if e.rcvd else "")
    except (websockets.exceptions.InvalidHandshake, OSError, EOFError, asyncio.TimeoutError) as e:
        return "refused", repr(e)


def http_ask(body, origin=None):
    """("served", status line, body) or ("refused", status line, body)."""
    answer = webtest.post(body, headers=["Origin: " + origin] if origin else None)
    served = answer.status.startswith("HTTP/1.1 ") and not answer.status.startswith("HTTP/1.1 403")
    return "served" if served else "refused", answer.status, answer.body.decode("latin-1")


def ask(case, origin=None):
    kind, body = case
    if kind == "ws":
        return list(asyncio.run(ws_ask(body, origin)))
    return list(http_ask(body, origin))


def become_him():
    os.setgroups([])
    os.setresgid(HIS_UID, HIS_UID, HIS_UID)
    os.setresuid(HIS_UID, HIS_UID, HIS_UID)


class Him:
    """A child switched to the second account: it runs first(), which makes
    what it keeps (sockets) and returns (kept, report); report() gives that
    report. finish() lets it go on: with then, it runs then(kept) and
    finish() gives what that returns."""

    def __init__(self, first, then=None):
        self.then = then
        self.reports, his_end = os.pipe()
        child_end, self.release = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.close(self.reports)
                os.close(self.release)
                signal.alarm(240)
                become_him()
                kept, report = first()
                os.write(his_end, (json.dumps(report) + "\n").encode())
                os.read(child_end, 1)
                if then:
                    os.write(his_end, (json.dumps(then(kept)) + "\n").encode())
            except BaseException as e:  # noqa: BLE001 - the test reports it
                os.write(his_end, (json.dumps({"error": repr(e)}) + "\n").encode())
            os._exit(0)
        os.close(his_end)
        os.close(child_end)
        self.lines = os.fdopen(self.reports)

    def report(self):
        return json.loads(self.lines.readline() or '{"error": "no report"}')

    def finish(self):
        os.write(self.release, b"x")
        os.close(self.release)
        got = self.report() if self.then else None
        self.lines.close()
        os.waitpid(self.pid, 0)
        return got


def as_him(job):
    """Runs job() as the second account; its result."""
    him = Him(lambda: (None, job()))
    result = him.report()
    him.finish()
    return result


def his_listener():
    """A page server of the second account on a loopback port, until
    finish(); report() gives the port."""
    def listen():
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind(("127.0.0.1", 0))
        sock.listen(8)
        return sock, sock.getsockname()[1]
    return Him(listen)


def his_held_connections(count):
    """The second account opens connections to the signing server, sends
    nothing and keeps them until finish(), which gives what each got."""
    def open_them():
        return [socket.create_connection(("127.0.0.1", CERT_PORT), timeout=30) for _ in range(count)], count

    def read_them(socks):
        got = []
        for sock in socks:
            raw = b""
            try:
                while True:
                    chunk = sock.recv(4096)
                    if not chunk:
                        break
                    raw += chunk
            except OSError as e:
                raw += repr(e).encode()
            got.append(raw.decode("latin-1"))
            sock.close()
        return got
    return Him(open_them, read_them)


def dialog_requests(log_path):
    try:
        with open(log_path, errors="replace") as f:
            return sum(1 for line in f if line.startswith("req "))
    except FileNotFoundError:
        return 0


def check_accounts(ws_program, cert_program, tool, dialog_log, dialog_server, readable, logdir):
    certdir = os.path.join(logdir, "certs")
    key, pub, der = webtest.make_certificate(certdir, "sm2", "sm2", "/C=CN/O=Korv Test/CN=Account Signer", "02A4",
                                             "20491231235959Z")
    responders = webtest.CtestResponders(dialog_log, dialog_server)
    webtest.wait_no_dialog_server(dialog_server)
    token = webtest.Token(tool)
    serial = "AC%08X0001" % os.getpid()
    dev = token.add_type2(serial, HER_PIN, "1.10")
    token.seed_container(dev, "accountsign", key, der)
    token.plug(dev)
    # A file of hers that only she may read, where pages may read files.
    os.makedirs(readable, exist_ok=True)
    her_file = os.path.join(readable, "other-account-%d.txt" % os.getpid())
    secret_text = b"her private notes %d" % os.getpid()
    with open(os.open(her_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
        f.write(secret_text)
    her_page = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    her_page.bind(("127.0.0.1", 0))
    her_page.listen(8)
    her_origin = "http://localhost:%d" % her_page.getsockname()[1]
    his_page = his_listener()
    his_port = his_page.report()
    ws = webtest.Program([ws_program], logdir, "websocket")
    cert = webtest.Program([cert_program], logdir, "certserver")
    try:
        ws.wait_listening([("127.0.0.1", WS_PORT), ("::1", WS_PORT)])
        cert.wait_listening([("127.0.0.1", CERT_PORT)])
        deadline = time.monotonic() + 30
        while serial not in str(ask(("ws", ws_request("kvKeyEnum")))) and time.monotonic() < deadline:
            time.sleep(0.1)
        # She logs in from her page: a later signature needs no PIN.
        got = ask(("http", json.dumps({"function": "Login", "pin": HER_PIN})), her_origin)
        check(got[:2] == ["served", "HTTP/1.1 200 OK"], "her Login from her page: %s" % got)

        his_cat = subprocess.run(["setpriv", "--reuid=%d" % HIS_UID, "--regid=%d" % HIS_UID, "--clear-groups",
                                  "cat", her_file], capture_output=True)
        check(his_cat.returncode != 0, "the second account reads her file itself")

        # His requests, as a local program of his sends them: none is served.
        his_cases = [
            ("key list", ("ws", ws_request("kvKeyEnum"))),
            ("her file", ("ws", ws_request("kvReadFile", FileName=her_file))),
            ("signature after her Login", ("http", json.dumps({"function": "SignData", "keyType": "2",
                                                               "InData": "his text"}))),
            ("wrong PIN", ("ws", ws_request("kvKeyVerifyPin", KeySn=serial, PinType="1", Pin=WRONG_PIN))),
            ("empty PIN (her dialog)", ("ws", ws_request("kvKeyVerifyPin", KeySn=serial, PinType="1", Pin=""))),
            ("wrong PIN over HTTP", ("http", json.dumps({"function": "Login", "pin": WRONG_PIN}))),
            ("device info", ("http", json.dumps({"function": "GetDeviceInfo"}))),
        ]
        token.clear(dev)
        dialogs = dialog_requests(dialog_log)
        his = as_him(lambda: {what: ask(case) for what, case in his_cases})
        check("error" not in his, "the second account's client failed: %s" % his.get("error"))
        for what, _ in his_cases:
            got = his.get(what)
            print("his %s: %s" % (what, got))
            check(got is not None and got[0] == "refused", "his %s was served: %s" % (what, got))
            if got and got[0] == "refused":
                check("account" in got[-1], "his %s was refused without saying why: %s" % (what, got))
        check(base64.b64encode(secret_text).decode() not in json.dumps(his), "he read her file")
        # His connections held open without a request: a few processes of
        # hers at most answer them, and hers is served meanwhile.
        held = his_held_connections(40)
        check(held.report() == 40, "the second account's connections: %s" % held.report)
        started = time.monotonic()
        got = ask(("http", json.dumps({"function": "GetDeviceInfo"})), her_origin)
        check(got[:2] == ["served", "HTTP/1.1 200 OK"], "her request behind his held connections: %s" % got)
        check(time.monotonic() - started < 5, "her request waited %.1f s behind his held connections" %
              (time.monotonic() - started))
        children = webtest.live_children(cert.proc.pid)
        check(len(children) <= REFUSING_CHILDREN + 1, "%d processes answer his held connections" % len(children))
        answers = held.finish()
        check(isinstance(answers, list) and len(answers) == 40 and
              all(a.startswith("HTTP/1.1 403 ") and "account" in a for a in answers),
              "his held connections got: %s" % (answers if not isinstance(answers, list) else answers[:2]))
        # Her browser on his page: the origin names a port he serves.
        for origin in ("http://localhost:%d" % his_port, "http://127.0.0.1:%d" % his_port):
            for what, case in (("key list", ("ws", ws_request("kvKeyEnum"))),
                               ("wrong PIN over HTTP", ("http", json.dumps({"function": "Login",
                                                                            "pin": WRONG_PIN})))):
                got = ask(case, origin)
                check(got[0] == "refused", "his page %s: %s was served: %s" % (origin, what, got))
        check(token.commands(dev) == [], "his requests reached the token: %s" % token.commands(dev)[:3])
        check(dialog_requests(dialog_log) == dialogs, "his request brought up her PIN dialog")

        # Hers are served: from her page, her signature without a dialog, and
        # her PIN tries untouched.
        got = ask(("ws", ws_request("kvKeyEnum")), her_origin)
        check(got[0] == "served" and serial in got[1], "her key list from her page: %s" % got)
        got = ask(("http", json.dumps({"function": "SignData", "keyType": "2", "InData": "her text"})), her_origin)
        check(got[:2] == ["served", "HTTP/1.1 200 OK"], "her signature from her page: %s" % got)
        if got[1] == "HTTP/1.1 200 OK":
            signature = base64.b64decode(json.loads(got[2])["sign"])
            check(webtest.verify_sm2(pub, b"her text", signature, certdir), "her signature does not verify")
        check(dialog_requests(dialog_log) == dialogs, "her signature after her Login asked for the PIN")
        got = ask(("ws", ws_request("kvKeyGetPinRetry", KeySn=serial, PinType="1")))
        check(got == ["served", "00000000---10"], "her PIN tries after his attempts: %s" % got)
        check(ws.proc.poll() is None and cert.proc.poll() is None, "a server ended")
    finally:
        ws.stop()
        cert.stop()
        responders.end()
        token.remove(dev)
        his_page.finish()
        her_page.close()
        os.unlink(her_file)


def main():
    if os.geteuid() != 0:
        print("SKIP: a second account needs root to switch a child to another uid")
        return SKIP
    if not webtest.ports_free(WS_PORT, CERT_PORT):
        return 1
    with webtest.LogFolder("web-account-") as logdir:
        check_accounts(*sys.argv[1:7], logdir)
    return webtest.finish("second account")


if __name__ == "__main__":
    sys.exit(main())
