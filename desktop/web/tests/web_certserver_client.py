#!/usr/bin/python3
"""Drives the HTTP signing server as pages and hostile clients do: curl for
well-formed requests, raw sockets for split, silent, oversized and malformed
ones. Starts the server itself against the shared virtual token.
Usage: web_certserver_client.py wire|signing <server program> <virtual token tool> [<dialog log> <dialog server>]
  wire:    wire format, bounds, Host/Origin, concurrency, GetDeviceInfo
  signing: GetCertInfo, SignData (SM2 and RSA, verified with OpenSSL), Login
           and the PIN dialog"""
import base64
import json
import os
import socket
import subprocess
import sys
import threading
import time

import webtest
from webtest import CERT_PORT, check, curl, post

SECRET_PIN = "12345678"
DIALOG_PIN = "1234"  # what the CTest dialog responder answers to every PIN dialog
SAR_PIN_INCORRECT = 0x0A000024
DEVICE_INFO = '{"function":"GetDeviceInfo"}'


def start_server(program, logdir, name="server"):
    server = webtest.Program([program], logdir, name)
    server.wait_listening([("127.0.0.1", CERT_PORT)])
    return server


def wait_for_token(serial):
    """Until the server's first token is ours (the token library's rescan)."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        answer = post(DEVICE_INFO)
        if answer.code() == 200 and json.loads(answer.body).get("keySn") == serial:
            return
        time.sleep(0.1)
    raise RuntimeError("the server never saw the token %s" % serial)


def check_listeners():
    out = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True, check=True).stdout
    local = sorted(line.split()[3] for line in out.splitlines() if line.split()[3].endswith(":%d" % CERT_PORT))
    check(local == ["127.0.0.1:%d" % CERT_PORT], "listeners on %d: %s" % (CERT_PORT, local))
    address = webtest.non_loopback_address()
    if address:
        check(not webtest.listening(address, CERT_PORT), "a connection to %s:%d was accepted" % (address, CERT_PORT))


def check_wire_format(serial):
    # GetDeviceInfo's body, exactly.
    rc, answer = curl(["-d", DEVICE_INFO])
    want = '{\n   "keySn" : "%s"\n}\n' % serial
    check(rc == 0 and answer.status == "HTTP/1.1 200 OK" and answer.body == want.encode(),
          "GetDeviceInfo: %r %r" % (answer.status, answer.body))
    check(answer.headers.get("content-length") == str(len(want)) and answer.headers.get("content-type") ==
          "text/plain" and answer.headers.get("server") == "OstrelCert's HTTP Server/1.5",
          "GetDeviceInfo headers: %s" % answer.headers)
    check("access-control-allow-origin" not in answer.headers, "CORS header without an Origin")
    # Failures: the code twice in the status line, Content-Length 0, no body.
    table = [
        (["-X", "GET", "-d", "{}"], 258),  # GET with a Content-Length
        ([], 258),  # plain GET
        (["-d", "{}"], 260),
        (["-d", '{"function":"Sign"}'], 257),
        (["-d", '{"function":"PutSealData","sealData":"x","pchInfo":"y"}'], 257),
        (["-d", '{"function":"PutSealData","sealData":"x"}'], 260),
        (["-d", '{"function":{"name":"Login"}}'], 260),
        (["-d", '{"function":"GetDeviceInfo"'], 260),
        (["-d", "[" * 100000], 260),
        (["-d", '{"function":"Login","pin":["1"]}'], 260),
    ]
    for args, code in table:
        rc, answer = curl(args)
        check(rc == 0 and answer.status == "HTTP/1.1 %d Else Error = %d" % (code, code) and
              answer.headers.get("content-length") == "0" and answer.body == b"",
              "%s: %r %s %r" % (args[:3], answer.status, answer.headers, answer.body[:40]))
    # A body split over several packets is assembled.
    body = DEVICE_INFO.encode()
    head = b"POST / HTTP/1.1\r\nHost: localhost:16800\r\nContent-Length: %d\r\n\r\n" % len(body)
    whole = head + body
    answer = webtest.http_raw(whole, parts=[whole[:10], whole[10:len(head) + 3], whole[len(head) + 3:-4],
                                            whole[-4:]])
    check(answer.code() == 200 and json.loads(answer.body) == {"keySn": serial}, "split body: %r" % answer.raw[:80])


def check_bounds_and_drops(serial):
    # A POST without Content-Length: that connection is closed unanswered; the next is served.
    answer = webtest.http_raw(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + DEVICE_INFO.encode())
    check(answer.raw == b"", "POST without Content-Length was answered: %r" % answer.raw[:60])
    # Closing before the blank line, or sending nothing, drops only that connection.
    sock = socket.create_connection(("127.0.0.1", CERT_PORT))
    sock.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le")
    sock.shutdown(socket.SHUT_WR)
    check(sock.recv(100) == b"", "a request without its blank line was answered")
    sock.close()
    socket.create_connection(("127.0.0.1", CERT_PORT)).close()
    check(post(DEVICE_INFO).code() == 200, "the request after the dropped ones was not served")
    # Content-Length not decimal or beyond the request buffer, and an oversized header block: 413.
    for value in ("4194304", "99999999999", "-5", "0x20", "1e3", ""):
        answer = webtest.http_raw(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %s\r\n\r\n{}" %
                                  value.encode())
        check(answer.status == "HTTP/1.1 413 Payload Too Large" and answer.headers.get("content-length") == "0",
              "Content-Length %r: %r" % (value, answer.status))
    big = b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + b"a" * 20000 + b"\r\nContent-Length: 2\r\n\r\n{}"
    answer = webtest.http_raw(big)
    check(answer.status == "HTTP/1.1 413 Payload Too Large", "a 20 KB header block: %r" % answer.status)
    # The largest body that fits is read whole (and is then no JSON object: 260).
    head = b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n"
    length = 0x400000 - len(head % 1000000)
    answer = webtest.http_raw(head % length + b" " * length)
    check(answer.code() == 260, "a body filling the buffer: %r" % answer.status)


def check_host_and_origin(token, dev):
    token.clear(dev)
    # Pages on loopback ports this account serves; one on a port nobody serves is refused.
    own, unserved = webtest.own_origins()
    served = [None] + own
    for origin in served:
        args = ["-d", DEVICE_INFO] + (["-H", "Origin: " + origin] if origin else [])
        rc, answer = curl(args)
        check(answer.code() == 200, "Origin %s not served: %r" % (origin, answer.status))
        if origin:
            check(answer.headers.get("access-control-allow-origin") == origin and
                  answer.headers.get("vary") == "Origin", "Origin %s: CORS headers %s" % (origin, answer.headers))
    token.clear(dev)
    # The refused requests are Logins: served, one reaches the card.
    login = '{"function":"Login","pin":"0000"}'
    refused = [("Origin: http://127.0.0.2:%d" % CERT_PORT, None), ("Origin: null", None),
               ("Origin: https://evil.example", None), ("Origin: %s/x" % own[0], None), ("Origin: " + unserved, None),
               (None, "evil.example:%d" % CERT_PORT), (None, "127.0.0.1:8080"), (None, "localhost.evil.example")]
    for origin, host in refused:
        args = ["-d", login]
        if origin:
            args += ["-H", origin]
        if host:
            args += ["-H", "Host: " + host]
        rc, answer = curl(args)
        check(answer.status == "HTTP/1.1 403 Forbidden" and answer.headers.get("content-length") == "0" and
              answer.body == b"" and "access-control-allow-origin" not in answer.headers,
              "%s %s: %r" % (origin, host, answer.raw[:80]))
    # A request without any Host header is refused too.
    answer = webtest.http_raw(b"POST / HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (len(login), login.encode()))
    check(answer.status == "HTTP/1.1 403 Forbidden", "no Host: %r" % answer.status)
    check(token.commands(dev) == [], "refused requests reached the token: %s" % token.commands(dev)[:3])
    # The same Login served does reach the card.
    post(login)
    check(token.commands(dev) != [], "a served Login sent nothing to the token")


# A whole request of 64 bytes (its body is no function: 260).
SLOW_REQUEST = b'POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9\r\n\r\n{"a":"b"}'
DRIP_SECONDS = 8
# The server's limits: a whole request within 10 s of its accept, and a whole
# answer (the answering child included) within 10 s.
REQUEST_SECONDS = 10
ANSWER_SECONDS = 10


def drip_until_closed(sock, data, started, give_up):
    """Sends one byte of the data every DRIP_SECONDS (the first at once)
    until the server closes the connection; the seconds from started to the
    close, or None when it stayed open give_up seconds."""
    sent = 0
    next_byte = started
    while time.monotonic() - started < give_up:
        now = time.monotonic()
        if sent < len(data) and now >= next_byte:
            try:
                sock.send(data[sent:sent + 1])
            except OSError:
                return time.monotonic() - started
            sent += 1
            next_byte += DRIP_SECONDS
        wait = next_byte - now if sent < len(data) else give_up
        sock.settimeout(max(0.01, min(wait, give_up - (now - started))))
        try:
            if sock.recv(4096) == b"":
                return time.monotonic() - started
        except socket.timeout:
            pass
        except OSError:
            return time.monotonic() - started
    return None


def check_concurrency(serial):
    """A client that sends nothing, or one byte every 8 s, and that connected
    first is dropped 10 s after its accept; 8 curl clients started behind it
    are then all served in full."""
    want = ('{\n   "keySn" : "%s"\n}\n' % serial).encode()
    for what, data in (("silent", b""), ("dripping", SLOW_REQUEST)):
        # Connected before the others start, so it is first in the accept queue.
        slow = socket.create_connection(("127.0.0.1", CERT_PORT))
        started = time.monotonic()
        results = [None] * 8

        def one(i):
            results[i] = curl(["-d", DEVICE_INFO], timeout=60)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        dropped_after = drip_until_closed(slow, data, started, 30)
        slow.close()
        check(dropped_after is not None and REQUEST_SECONDS - 1 <= dropped_after <= REQUEST_SECONDS + 3,
              "the %s client was dropped after %s s" % (what, dropped_after))
        for t in threads:
            t.join()
        for i, (rc, answer) in enumerate(results):
            check(rc == 0 and answer.code() == 200 and answer.body == want,
                  "client %d behind the %s one: %r" % (i, what, answer.raw[-60:]))


def check_answer_deadline(server):
    """A client that keeps sending after its whole request holds the child
    that answers it no longer than the answer's 10 s."""
    slow = socket.create_connection(("127.0.0.1", CERT_PORT))
    # More than the server reads with the request (a chunk of 4 KiB): the
    # child finds the rest waiting and reads on.
    slow.sendall(SLOW_REQUEST + b"x" * 16384)
    slow.settimeout(30)
    raw = b""
    while True:
        chunk = slow.recv(4096)
        if not chunk:
            break
        raw += chunk
    started = time.monotonic()
    check(webtest.Answer(raw).code() == 260, "the request before the drip: %r" % raw[:60])
    children = webtest.live_children(server.proc.pid)
    check(children, "no child answers the client that keeps sending")
    next_byte = started + DRIP_SECONDS
    while children and time.monotonic() - started < ANSWER_SECONDS + 20:
        if time.monotonic() >= next_byte:
            try:
                slow.send(b"x")
            except OSError:
                pass
            next_byte += DRIP_SECONDS
        time.sleep(0.05)
        children = [c for c in children if c in webtest.live_children(server.proc.pid)]
    ended_after = time.monotonic() - started
    slow.close()
    check(not children and ended_after <= ANSWER_SECONDS + 2,
          "the answering child still ran %.1f s after the answer" % ended_after)


def check_second_instance(program, logdir, server):
    second = webtest.Program([program], logdir, "second")
    check(second.proc.wait(30) == 0, "a second server ended with %s" % second.proc.returncode)
    check(b"bind socket error" in second.output(), "the second server did not say why it ended")
    check(server.proc.poll() is None and post(DEVICE_INFO).code() == 200, "the first server stopped serving")


def wire(program, tool, logdir):
    token = webtest.Token(tool)
    serial = "HT%08X0001" % os.getpid()
    dev = token.add_type2(serial, SECRET_PIN, "1.7")
    token.plug(dev)
    server = start_server(program, logdir)
    try:
        check_listeners()
        wait_for_token(serial)
        check_wire_format(serial)
        check_bounds_and_drops(serial)
        check_host_and_origin(token, dev)
        check_concurrency(serial)
        check_answer_deadline(server)
        # A Login (whatever its result) never prints the PIN.
        post('{"function":"Login","pin":"%s"}' % SECRET_PIN)
        check_second_instance(program, logdir, server)
        check(server.proc.poll() is None, "the server ended on input")
    finally:
        server.stop()
        token.remove(dev)
    output = server.output()
    check(SECRET_PIN.encode() not in output, "the server printed the PIN")
    check(b"recv msg from client: function Login" in output, "the server did not log the function name")


def dialog_requests(log_path):
    try:
        with open(log_path, errors="replace") as f:
            return sum(1 for line in f if line.startswith("req "))
    except FileNotFoundError:
        return 0


def sign(data, key_type):
    answer = post(json.dumps({"function": "SignData", "keyType": key_type, "InData": data}))
    if answer.code() != 200:
        return answer, None, None
    value = json.loads(answer.body)
    return answer, value.get("sign", ""), value.get("cert", "")


def signing(program, tool, dialog_log, dialog_server, logdir):
    certdir = os.path.join(logdir, "certs")
    sm2_key, sm2_pub, sm2_der = webtest.make_certificate(
        certdir, "sm2", "sm2", "/C=CN/ST=Beijing/L=Haidian/O=Korv Test/OU=Web/emailAddress=web@example.com/CN=Web Signer",
        "0A1B2C3D4E5F60", "20491231235959Z")
    rsa_key, rsa_pub, rsa_der = webtest.make_certificate(certdir, "rsa", "rsa",
                                                         "/C=CN/ST=Beijing/L=Haidian/O=Korv Test/CN=Web RSA",
                                                         "7F01", "20301231235959Z")
    responders = webtest.CtestResponders(dialog_log, dialog_server)
    webtest.wait_no_dialog_server(dialog_server)
    token = webtest.Token(tool)
    serial = "SG%08X0001" % os.getpid()
    dev = token.add_type2(serial, DIALOG_PIN, "1.8")
    token.seed_container(dev, "sm2sign", sm2_key, sm2_der)
    token.seed_container(dev, "rsasign", rsa_key, rsa_der)
    token.plug(dev)
    server = start_server(program, logdir, "server1")
    second = None
    try:
        wait_for_token(serial)
        probe = post('{"function":"GetCertInfo","keyType":"2"}')
        # GetCertInfo of the SM2 container (first) and the RSA container (second).
        check(probe.code() == 200, "GetCertInfo SM2: %r" % probe.status)
        if probe.code() == 200:
            info = json.loads(probe.body)
            check(info == {"sn": "0A1B2C3D4E5F60", "time": 2524607999,
                           "dn": "C=CN,S=Beijing,L=Haidian,O=Korv Test,OU=Web,E=web@example.com,CN=Web Signer"},
                  "GetCertInfo SM2: %s" % info)
        answer = post('{"function":"GetCertInfo","keyType":"1"}')
        check(answer.code() == 200 and json.loads(answer.body) ==
              {"sn": "7F01", "time": 1924991999, "dn": "C=CN,S=Beijing,L=Haidian,O=Korv Test,CN=Web RSA"},
              "GetCertInfo RSA: %r %r" % (answer.status, answer.body))
        answer = post('{"function":"GetCertInfo","keyType":"3"}')
        check(answer.code() == 257, "GetCertInfo keyType 3: %r" % answer.status)
        # SignData without Login: the token library asks for the PIN (the responder answers).
        before = dialog_requests(dialog_log)
        data = "text to sign \u00e9"
        answer, signature, cert = sign(data, "2")
        signed = check(answer.code() == 200 and signature is not None,
                       "SignData SM2 without Login: %r" % answer.status)
        if not check(dialog_requests(dialog_log) > before, "SignData without Login asked no PIN dialog") or not signed:
            print(responders.report(), file=sys.stderr, flush=True)
        if signature is not None:
            check(len(signature) == 88, "SM2 signature of %d characters" % len(signature))
            check(base64.b64decode(cert) == sm2_der, "SignData's cert is not the SM2 certificate")
            check(webtest.verify_sm2(sm2_pub, data.encode(), base64.b64decode(signature), certdir),
                  "the SM2 signature does not verify")
        answer, _, _ = sign(data, "3")
        check(answer.code() == 257, "SignData keyType 3: %r" % answer.status)
        server.stop()

        # A fresh server: a wrong PIN, then Login and signing without a dialog.
        token.set_user_pin(dev, SECRET_PIN)
        second = start_server(program, logdir, "server2")
        wait_for_token(serial)
        answer = post('{"function":"Login","pin":"0000"}')
        check(answer.status == "HTTP/1.1 %d Else Error = %d" % (SAR_PIN_INCORRECT, SAR_PIN_INCORRECT),
              "wrong PIN: %r" % answer.status)
        answer = post('{"function":"Login","pin":"%s"}' % SECRET_PIN)
        check(answer.code() == 200 and "nPinTryCount" in json.loads(answer.body or b"{}"),
              "Login: %r %r" % (answer.status, answer.body))
        before = dialog_requests(dialog_log)
        data = "RSA data"
        answer, signature, cert = sign(data, "1")
        check(answer.code() == 200 and signature is not None, "SignData RSA after Login: %r" % answer.status)
        if signature is not None:
            check(base64.b64decode(cert) == rsa_der, "SignData's cert is not the RSA certificate")
            check(webtest.verify_rsa_sha1(rsa_pub, data.encode(), base64.b64decode(signature), certdir),
                  "the RSA signature does not verify with openssl dgst -sha1")
        answer, signature, _ = sign("SM2 data", "2")
        check(answer.code() == 200 and signature is not None and
              webtest.verify_sm2(sm2_pub, b"SM2 data", base64.b64decode(signature), certdir),
              "SignData SM2 after Login: %r" % answer.status)
        check(dialog_requests(dialog_log) == before, "signing after Login asked for the PIN")
    finally:
        server.stop()
        if second:
            second.stop()
        responders.end()
        token.remove(dev)
    for program_output in (server.output(), second.output() if second else b""):
        check(SECRET_PIN.encode() not in program_output, "the server printed the PIN")


def main():
    mode, program, tool = sys.argv[1], sys.argv[2], sys.argv[3]
    if not webtest.ports_free(CERT_PORT):
        return 1
    with webtest.LogFolder("web-cert-") as logdir:
        if mode == "wire":
            wire(program, tool, logdir)
        else:
            signing(program, tool, sys.argv[4], sys.argv[5], logdir)
    return webtest.finish("signing server wire" if mode == "wire" else "signing server functions")


if __name__ == "__main__":
    sys.exit(main())
