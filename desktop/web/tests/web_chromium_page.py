#!/usr/bin/python3
"""A page in headless Chromium uses both servers as a web page does: from
http://127.0.0.1:<port> it lists keys over ws://127.0.0.1:8672, then logs in
and signs with fetch (text/plain POST) to port 16800, and posts back what it
saw; the same page from http://127.0.0.2:<port> must get a refused WebSocket
and failed fetches, and nothing may reach the token.
Usage: web_chromium_page.py <WebSocket program> <signing server> <virtual token tool> <dialog log> <dialog server>"""
import base64
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

import webtest
from webtest import CERT_PORT, WS_PORT, check

SECRET_PIN = "12345678"
DATA = "page text to sign"
SAR_PIN_INCORRECT = 0x0A000024

PAGE = """<!doctype html><html><body><script>
const out = {origin: location.origin};
async function call(body, method) {
  try {
    const init = {method: method || "POST"};
    if (!method) { init.headers = {"Content-Type": "text/plain"}; init.body = JSON.stringify(body); }
    const r = await fetch("http://127.0.0.1:16800/", init);
    return {ok: true, status: r.status, statusText: r.statusText, text: await r.text()};
  } catch (e) { return {ok: false, error: String(e)}; }
}
function listKeys() {
  return new Promise((resolve) => {
    let ws;
    try { ws = new WebSocket("ws://127.0.0.1:8672/"); } catch (e) { resolve({ok: false, error: String(e)}); return; }
    ws.onopen = () => ws.send(JSON.stringify({Type: "kvKeyEnum", TabID: "page"}));
    ws.onmessage = (e) => { resolve({ok: true, answer: e.data}); ws.close(); };
    ws.onerror = () => resolve({ok: false, error: "error event"});
    ws.onclose = (e) => resolve({ok: false, error: "closed " + e.code});
  });
}
async function run() {
  out.ws = await listKeys();
  out.device = await call({function: "GetDeviceInfo"});
  out.unknown = await call({function: "Nope"});
  out.get = await call(null, "GET");
  out.wrongPin = await call({function: "Login", pin: "0000"});
  out.login = await call({function: "Login", pin: "%(pin)s"});
  out.sign = await call({function: "SignData", keyType: "2", InData: "%(data)s"});
  await fetch("/result", {method: "POST", body: JSON.stringify(out)});
}
run();
</script></body></html>
""" % {"pin": SECRET_PIN, "data": DATA}


class PageServer:
    """Serves the page and takes the page's report, on one loopback address."""

    def __init__(self, address, port=0):
        self.result = None
        self.done = threading.Event()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                body = PAGE.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                owner.result = json.loads(self.rfile.read(length))
                self.send_response(204)
                self.end_headers()
                owner.done.set()

        self.httpd = http.server.ThreadingHTTPServer((address, port), Handler)
        self.url = "http://%s:%d/page.html" % (address, self.httpd.server_address[1])
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def visit(page, logdir, name):
    """Loads the page in a fresh headless Chromium until it reported."""
    profile = tempfile.mkdtemp(prefix="web-chromium-")
    # Chromium makes a folder of its own in the temporary folder, for a socket
    # whose path must be short, and leaves it when it is ended: it gets a
    # temporary folder of its own, which goes with the profile.
    scratch = tempfile.mkdtemp(prefix="web-chromium-", dir="/tmp")
    log = open(os.path.join(logdir, name + "-chromium.log"), "wb")
    env = dict(os.environ, TMPDIR=scratch)
    browser = subprocess.Popen(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--no-first-run", "--user-data-dir=" + profile, page.url],
        stdout=log, stderr=subprocess.STDOUT, start_new_session=True, env=env)
    try:
        if not page.done.wait(120):
            check(False, "%s: the page did not report within 120 s" % name)
        return page.result or {}
    finally:
        os.killpg(browser.pid, 15)
        browser.wait(30)
        shutil.rmtree(profile, ignore_errors=True)
        shutil.rmtree(scratch, ignore_errors=True)


def check_page(ws_program, cert_program, tool, dialog_log, dialog_server, logdir):
    """Both servers from the allowed page and from the refused one."""
    certdir = os.path.join(logdir, "certs")
    key, pub, der = webtest.make_certificate(certdir, "sm2", "sm2", "/C=CN/O=Korv Test/CN=Page Signer", "01F2",
                                             "20491231235959Z")
    responders = webtest.CtestResponders(dialog_log, dialog_server)
    webtest.wait_no_dialog_server(dialog_server)
    token = webtest.Token(tool)
    serial = "PG%08X0001" % os.getpid()
    dev = token.add_type2(serial, SECRET_PIN, "1.9")
    token.seed_container(dev, "pagesign", key, der)
    token.plug(dev)
    ws = webtest.Program([ws_program], logdir, "websocket")
    cert = webtest.Program([cert_program], logdir, "certserver")
    pages = []
    try:
        ws.wait_listening([("127.0.0.1", WS_PORT), ("::1", WS_PORT)])
        cert.wait_listening([("127.0.0.1", CERT_PORT)])
        good = PageServer("127.0.0.1")
        pages.append(good)
        seen = visit(good, logdir, "allowed")
        print("the allowed page saw: %s" % json.dumps(seen, indent=1))
        check(seen.get("ws", {}).get("ok") and serial in seen["ws"].get("answer", ""),
              "the page's key list: %s" % seen.get("ws"))
        device = seen.get("device", {})
        check(device.get("status") == 200 and json.loads(device.get("text") or "{}").get("keySn") == serial,
              "the page's GetDeviceInfo: %s" % device)
        # Error answers reach the page as resolved fetches: a nine-digit status
        # line's code cut to its low 16 bits, the whole code in statusText.
        for what, status, text in (("unknown", 257, "Else Error = 257"), ("get", 258, "Else Error = 258"),
                                   ("wrongPin", SAR_PIN_INCORRECT & 0xFFFF, "Else Error = %d" % SAR_PIN_INCORRECT)):
            got = seen.get(what, {})
            check(got.get("ok") and got.get("status") == status and got.get("statusText") == text and
                  got.get("text") == "", "the page's %s: %s" % (what, got))
        login = seen.get("login", {})
        check(login.get("status") == 200, "the page's Login: %s" % login)
        sign = seen.get("sign", {})
        check(sign.get("status") == 200, "the page's SignData: %s" % sign)
        if sign.get("status") == 200:
            signature = base64.b64decode(json.loads(sign["text"])["sign"])
            check(len(signature) == 64 and webtest.verify_sm2(pub, DATA.encode(), signature, certdir),
                  "the page's signature does not verify with OpenSSL")

        # The same page from another loopback address: refused, and nothing reaches the token.
        token.clear(dev)
        evil = PageServer("127.0.0.2", good.httpd.server_address[1])
        pages.append(evil)
        seen = visit(evil, logdir, "refused")
        print("the refused page saw: %s" % json.dumps(seen, indent=1))
        check(seen.get("origin", "").startswith("http://127.0.0.2:"), "the page's origin: %s" % seen.get("origin"))
        check(seen.get("ws", {}).get("ok") is False, "the refused page's WebSocket: %s" % seen.get("ws"))
        for what in ("device", "login", "sign", "unknown", "get"):
            check(seen.get(what, {}).get("ok") is False, "the refused page's %s: %s" % (what, seen.get(what)))
        check(token.commands(dev) == [], "the refused page reached the token: %s" % token.commands(dev)[:3])
        check(ws.proc.poll() is None and cert.proc.poll() is None, "a server ended")
    finally:
        for page in pages:
            page.close()
        ws.stop()
        cert.stop()
        responders.end()
        token.remove(dev)
    for program in (ws, cert):
        check(SECRET_PIN.encode() not in program.output(), "%s printed the PIN" % program.name)


def main():
    ws_program, cert_program, tool = sys.argv[1], sys.argv[2], sys.argv[3]
    if not webtest.ports_free(WS_PORT, CERT_PORT):
        return 1
    with webtest.LogFolder("web-page-") as logdir:
        check_page(ws_program, cert_program, tool, sys.argv[4], sys.argv[5], logdir)
    return webtest.finish("headless Chromium page")


if __name__ == "__main__":
    sys.exit(main())
