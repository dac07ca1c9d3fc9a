"""Shared pieces of the web servers' outside-client tests: the virtual token
through its command-line tool, the programs under test, raw HTTP requests and
test certificates made with OpenSSL."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

CERT_PORT = 16800
WS_PORT = 8672
TYPE2_APP = "KorvAppPlexoraV2"
SO_PIN = "Admin1234"
FAILURES = []


# A temporary folder of the test's own (the build gives each outside-client
# test one), for it and the programs it starts: a passing test leaves nothing
# there. What an earlier run left (a failing one keeps its output) is not
# this run's.
OWN_TMPDIR = os.environ.get("KV_WEB_OWN_TMPDIR")
EARLIER_TMP = set()
if OWN_TMPDIR:
    os.makedirs(OWN_TMPDIR, exist_ok=True)
    os.environ["TMPDIR"] = tempfile.tempdir = OWN_TMPDIR
    EARLIER_TMP = set(os.listdir(OWN_TMPDIR))


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL: " + what, file=sys.stderr, flush=True)
    return cond


def listening(host, port):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def ports_free(*ports):
    for port in ports:
        for host in ("127.0.0.1", "::1"):
            if listening(host, port):
                print("FAIL: something already listens on %s port %d; stop it first" % (host, port),
                      file=sys.stderr)
                return False
    return True


_OWN_LISTENERS = []


def own_port(address="127.0.0.1", port=0):
    """A loopback port this account serves until the test ends (a listener
    that is never accepted from): the servers count a page's loopback origin
    as this account's only where this account serves its port. None when the
    port cannot be had."""
    sock = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.bind((address, port))
    except OSError:
        sock.close()
        return None
    sock.listen(8)
    _OWN_LISTENERS.append(sock)
    return sock.getsockname()[1]


def unserved_port():
    """A loopback port nothing listens on (it was free a moment ago)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def own_origins():
    """Page origins on loopback ports this account serves, and one on a port
    nobody serves: (served, unserved). With the scheme's default port where
    this account can listen there."""
    served = ["http://127.0.0.1:%d" % own_port("127.0.0.1"), "http://localhost:%d" % own_port("127.0.0.1"),
              "https://[::1]:%d" % own_port("::1")]
    if own_port("127.0.0.1", 80):
        served.append("http://127.0.0.1")
    return served, "http://localhost:%d" % unserved_port()


def non_loopback_address():
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.connect(("192.0.2.1", 9))
        address = probe.getsockname()[0]
    except OSError:
        address = None
    finally:
        probe.close()
    return address if address and not address.startswith("127.") else None


class Token:
    """The shared virtual token service through its command-line tool."""

    def __init__(self, tool):
        self.tool = tool

    def run(self, *args):
        out = subprocess.run([self.tool] + list(args), check=True, capture_output=True, text=True)
        return out.stdout.splitlines()

    def add_type2(self, serial, user_pin, ports):
        line = self.run("create", "kind=hid2", "pid=0xC10F", "card=type2", "plug=0", "ports=" + ports)[0]
        dev = line.split("=", 1)[1]
        self.run("card", "id=" + dev, "op=set", "serial=" + serial)
        self.run("card", "id=" + dev, "op=app", "name=" + TYPE2_APP, "so=" + SO_PIN, "user=" + user_pin,
                 "tries=10")
        return dev

    def seed_container(self, dev, container, key_pem, cert_der):
        self.run("card", "id=" + dev, "op=key", "app=" + TYPE2_APP, "container=" + container, "half=2",
                 "pem=" + key_pem)
        self.run("card", "id=" + dev, "op=cert", "app=" + TYPE2_APP, "container=" + container, "half=2",
                 "der=" + cert_der.hex())

    def set_user_pin(self, dev, pin):
        self.run("card", "id=" + dev, "op=pin", "app=" + TYPE2_APP, "who=user", "pin=" + pin, "left=10")

    def plug(self, dev):
        self.run("plug", "id=" + dev)

    def remove(self, dev):
        self.run("remove", "id=" + dev)

    def commands(self, dev):
        return [l for l in self.run("trace", "id=" + dev, "what=commands") if l.strip()]

    def clear(self, dev):
        self.run("clear-trace", "id=" + dev)


class Program:
    """A server under test with its output in a file."""

    def __init__(self, argv, logdir, name, env=None):
        self.out = open(os.path.join(logdir, name + ".out"), "w+b")
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=subprocess.STDOUT, env=env)
        self.name = name

    def wait_listening(self, endpoints, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("%s ended with %d before listening" % (self.name, self.proc.returncode))
            if all(listening(host, port) for host, port in endpoints):
                return
            time.sleep(0.05)
        raise RuntimeError("%s did not listen on %s" % (self.name, endpoints))

    def output(self):
        self.out.flush()
        self.out.seek(0)
        return self.out.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


def live_children(pid):
    """The processes the server started that have not ended."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                fields = f.read().rpartition(b")")[2].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != b"Z":
            found.append(int(entry))
    return found


def _alive(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            return f.read().rpartition(b")")[2].split()[0] != b"Z"
    except (OSError, IndexError):
        return False


def _is_dialog_server(pid, program):
    """The process runs this build's dialog server program, started as the
    token library starts it."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            args = f.read().split(b"\0")
        exe = os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return False
    return exe == os.path.realpath(program) and args[0] == b"TOLVENExtUI" and b"--sync" in args


def _in_main_session(pid):
    """The server serves the token library's main session, named after the
    test edition's product code and this user; other test programs run
    dialog servers of sessions of their own."""
    session = ("%s_%d" % (os.environ["KV_TEST_PRODUCT_CODE"], os.getuid())).encode()
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            args = f.read().split(b"\0")
    except OSError:
        return False
    return len(args) > 1 and args[1] == session


def _main_session_servers(program):
    """The live dialog servers of this build that serve the main session."""
    return [int(d) for d in os.listdir("/proc")
            if d.isdigit() and _is_dialog_server(int(d), program) and _in_main_session(int(d)) and _alive(int(d))]


def wait_no_dialog_server(program, timeout=30):
    """The dialog service is one per user: a dialog server left by an earlier
    program (an idle one ends within seconds) would take this test's dialogs
    instead of the one its programs start with the CTest responder control."""
    deadline = time.monotonic() + timeout
    while True:
        left = _main_session_servers(program)
        if not left or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    if left:
        raise RuntimeError("a dialog server of another program still runs (pids %s)" % left)


class CtestResponders:
    """The dialog responders this test's programs start under the CTest run's
    responder control (their "hello pid=" lines in its log). They serve this
    user's dialog service until that control ends, so a later test program
    of the run would reach them instead of starting its own: end() ends them."""

    def __init__(self, log_path, program):
        self.log_path = log_path
        self.program = program
        try:
            self.offset = os.path.getsize(log_path)
        except OSError:
            self.offset = 0

    def pids(self):
        try:
            with open(self.log_path, "rb") as f:
                f.seek(self.offset)
                text = f.read().decode("latin-1")
        except OSError:
            return []
        return [int(m.group(1)) for m in re.finditer(r"^hello pid=(\d+) ", text, re.M)]

    def report(self, limit=40):
        """The control's log since this test began (long lines cut) and the
        live dialog servers of the main session: printed when a dialog failed."""
        try:
            with open(self.log_path, "rb") as f:
                f.seek(self.offset)
                lines = f.read().decode("latin-1").splitlines()
        except OSError as e:
            lines = ["(no log: %s)" % e]
        servers = _main_session_servers(self.program)
        shown = [line[:160] for line in lines[-limit:]]
        try:
            with open(os.path.join(os.path.dirname(self.program), "uncontrolled.log"), errors="replace") as f:
                uncontrolled = f.read().splitlines()[-limit:]
        except OSError:
            uncontrolled = []
        return ("responder log since the start (%d lines):\n%s\nmain session servers now: %s\n"
                "responders without control (last lines):\n%s" % (
                    len(lines), "\n".join(shown), servers, "\n".join(line[:240] for line in uncontrolled)))

    def end(self, timeout=10):
        for pid in self.pids():
            if not _alive(pid) or not _is_dialog_server(pid, self.program):
                continue
            os.kill(pid, signal.SIGTERM)
            deadline = time.monotonic() + timeout
            while _alive(pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            if _alive(pid):
                os.kill(pid, signal.SIGKILL)


class Answer:
    def __init__(self, raw):
        self.raw = raw
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = lines[0] if raw else ""
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()

    def code(self):
        m = re.match(r"HTTP/1\.1 (-?\d+)", self.status)
        return int(m.group(1)) if m else None


def http_raw(data, parts=None, timeout=60, port=CERT_PORT):
    """Sends the request (in the given parts, each its own packet) and reads
    until the server closes; returns the Answer."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        for i, part in enumerate(parts or [data]):
            if i:
                time.sleep(0.2)  # let the previous part leave as a packet of its own
            sock.sendall(part)
        raw = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            raw += chunk
        return Answer(raw)
    finally:
        sock.close()


def post(body, headers=None, timeout=60, port=CERT_PORT):
    if isinstance(body, str):
        body = body.encode()
    lines = ["POST / HTTP/1.1", "Host: 127.0.0.1:%d" % port, "Content-Type: text/plain",
             "Content-Length: %d" % len(body)] + (headers or [])
    return http_raw(("\r\n".join(lines) + "\r\n\r\n").encode() + body, timeout=timeout, port=port)


def curl(args, timeout=60):
    """curl -si with the given arguments; (exit code, Answer)."""
    out = subprocess.run(["curl", "-si", "-H", "Expect:", "--max-time", str(timeout)] + args +
                         ["http://127.0.0.1:%d/" % CERT_PORT], capture_output=True)
    return out.returncode, Answer(out.stdout)


CA_CONFIG = """[ca]
default_ca = test
[test]
database = index.txt
new_certs_dir = .
serial = serial
policy = any
default_md = %s
[any]
countryName = optional
stateOrProvinceName = optional
localityName = optional
organizationName = optional
organizationalUnitName = optional
emailAddress = optional
commonName = optional
"""


def make_certificate(workdir, name, keyalg, subject, serial_hex, end_date):
    """A self-signed certificate with an exact serial and end date; returns
    (key PEM path, public key PEM path, DER bytes)."""
    os.makedirs(workdir, exist_ok=True)
    key = os.path.join(workdir, name + ".key")
    if keyalg == "sm2":
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:SM2", "-out", key],
                       check=True, capture_output=True)
        md = "sm3"
    else:
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key],
                       check=True, capture_output=True)
        md = "sha256"
    cadir = os.path.join(workdir, name + "-ca")
    os.makedirs(cadir, exist_ok=True)
    with open(os.path.join(cadir, "ca.cnf"), "w") as f:
        f.write(CA_CONFIG % md)
    open(os.path.join(cadir, "index.txt"), "w").close()
    with open(os.path.join(cadir, "serial"), "w") as f:
        f.write(serial_hex + "\n")
    csr = os.path.join(cadir, "req.csr")
    subprocess.run(["openssl", "req", "-new", "-key", key, "-" + md, "-subj", subject, "-out", csr], check=True,
                   capture_output=True)
    crt = os.path.join(cadir, "cert.pem")
    subprocess.run(["openssl", "ca", "-config", "ca.cnf", "-batch", "-selfsign", "-keyfile", key, "-in", csr,
                    "-startdate", "20240101000000Z", "-enddate", end_date, "-preserveDN", "-notext", "-out", crt],
                   check=True, capture_output=True, cwd=cadir)
    der = subprocess.run(["openssl", "x509", "-in", crt, "-outform", "DER"], check=True, capture_output=True).stdout
    pub = os.path.join(workdir, name + ".pub")
    subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-out", pub], check=True, capture_output=True)
    return key, pub, der


def der_integer(value):
    data = value.to_bytes(max(1, (value.bit_length() + 8) // 8), "big")
    return b"\x02" + bytes([len(data)]) + data


def sm2_signature_der(rs):
    """r||s (32 bytes each) as the DER SEQUENCE OpenSSL verifies."""
    body = der_integer(int.from_bytes(rs[:32], "big")) + der_integer(int.from_bytes(rs[32:], "big"))
    return b"\x30" + bytes([len(body)]) + body


def openssl_verifies(args, workdir, data, signature):
    data_path = os.path.join(workdir, "data.bin")
    sig_path = os.path.join(workdir, "sig.bin")
    with open(data_path, "wb") as f:
        f.write(data)
    with open(sig_path, "wb") as f:
        f.write(signature)
    out = subprocess.run(["openssl", "dgst"] + args + ["-signature", sig_path, data_path], capture_output=True)
    return out.returncode == 0


def verify_sm2(pub, data, rs, workdir):
    return openssl_verifies(["-sm3", "-verify", pub, "-sigopt", "distid:1234567812345678"], workdir, data,
                            sm2_signature_der(rs))


def verify_rsa_sha1(pub, data, signature, workdir):
    return openssl_verifies(["-sha1", "-verify", pub], workdir, data, signature)


def finish(what):
    if FAILURES:
        print("%d failure(s)" % len(FAILURES), file=sys.stderr)
        return 1
    print("all %s checks passed" % what)
    return 0


class LogFolder:
    """A new folder for the output of the programs under test, for a with
    block: removed when the test passed, kept and named when a check failed
    or an error ended the test. A passing test must leave nothing else in a
    temporary folder of its own either."""

    def __init__(self, prefix, failures=None):
        self.path = tempfile.mkdtemp(prefix=prefix)
        self.failures = FAILURES if failures is None else failures

    def __enter__(self):
        return self.path

    def __exit__(self, kind, value, traceback):
        if kind is None and not self.failures:
            shutil.rmtree(self.path, ignore_errors=True)
            left = sorted(set(os.listdir(OWN_TMPDIR)) - EARLIER_TMP) if OWN_TMPDIR else []
            if left:
                self.failures.append("left in the temporary folder %s: %s" % (OWN_TMPDIR, left))
                print("FAIL: " + self.failures[-1], file=sys.stderr, flush=True)
        else:
            print("program output in %s" % self.path, file=sys.stderr)
        return False
