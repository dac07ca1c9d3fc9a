#!/usr/bin/env python3
"""Talks to the native-messaging test host as a browser does: framed JSON
requests on its standard input, framed block messages back on its standard
output. Usage: ctrl_native_client.py <host program>"""
import json
import select
import struct
import subprocess
import sys

FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL: " + what, file=sys.stderr)


class Host:
    def __init__(self, program):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.pending = b""

    def send(self, message, pieces=1):
        """One request frame, written in pieces as a pipe may deliver it."""
        body = json.dumps(message, separators=(",", ":")).encode()
        frame = struct.pack("<I", len(body)) + body
        step = max(1, len(frame) // pieces)
        for at in range(0, len(frame), step):
            self.proc.stdin.write(frame[at:at + step])
            self.proc.stdin.flush()

    def read_exact(self, count, timeout=60):
        while len(self.pending) < count:
            ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
            if not ready:
                raise TimeoutError("no answer from the host")
            chunk = self.proc.stdout.read1(1 << 20)
            if not chunk:
                raise EOFError("the host closed its output")
            self.pending += chunk
        out, self.pending = self.pending[:count], self.pending[count:]
        return out

    def blocks(self, timeout=60):
        """Block messages up to the one marked "End"."""
        out = []
        while True:
            (length,) = struct.unpack("<I", self.read_exact(4, timeout))
            check(length <= 0x100000, "a block message above 1 MiB: %d" % length)
            block = json.loads(self.read_exact(length, timeout))
            out.append(block)
            if block.get("End") != "Continue":
                return out


def main():
    host = Host(sys.argv[1])

    # Tokens of a fresh service: none, so an empty list.
    host.send({"Type": "kvKeyEnum", "TabID": "1"}, pieces=3)
    blocks = host.blocks()
    check(len(blocks) == 1, "one block for a short answer")
    b = blocks[0]
    check(b == {"EffectiveDataTag": "StringResult", "End": "End", "TabID": "1", "Type": "kvKeyEnum",
                "StringResult": b["StringResult"]}, "members of the block: %r" % b)
    check(b["StringResult"].startswith("00000000---"), "kvKeyEnum answer: %r" % b["StringResult"])

    # A long answer with quotes and control characters comes in several blocks.
    text = ("q\"\x01\\x" * 300000)[:1500000]
    host.send({"Type": "kvLongDataTrans", "TabID": "2", "InputMsg": text}, pieces=7)
    blocks = host.blocks()
    check(len(blocks) > 1, "a long answer in several blocks, got %d" % len(blocks))
    check(all(x["End"] == "Continue" for x in blocks[:-1]) and blocks[-1]["End"] == "End", "Continue then End")
    check(all(x["TabID"] == "2" and x["Type"] == "kvLongDataTrans" for x in blocks), "tab and type in every block")
    joined = "".join(x["StringResult"] for x in blocks)
    check(joined == "00000000---" + text, "the blocks joined give the answer back")

    # A tab too long for any block: one block with the length error, without
    # the tab; the next request gets its own answer.
    host.send({"Type": "kvLongDataTrans", "TabID": "t" * (2 << 20), "InputMsg": "first"})
    host.send({"Type": "kvLongDataTrans", "TabID": "5", "InputMsg": "second"})
    blocks = host.blocks()
    check(blocks == [{"EffectiveDataTag": "StringResult", "End": "End", "TabID": "", "Type": "",
                      "StringResult": "E0600005"}], "a 2 MiB tab: %r" % [str(b)[:120] for b in blocks])
    blocks = host.blocks()
    check(len(blocks) == 1 and blocks[0]["TabID"] == "5" and blocks[0]["StringResult"] == "00000000---second",
          "the request after a 2 MiB tab: %r" % [str(b)[:120] for b in blocks])

    # An unknown method.
    host.send({"Type": "kvNoSuchMethod", "TabID": "3"})
    blocks = host.blocks()
    check(blocks[-1]["StringResult"] == "E0600008", "unknown method: %r" % blocks[-1]["StringResult"])

    # Quit: status 1, then the host ends.
    host.send({"Type": "kvNativeHostQuit", "TabID": "4"})
    blocks = host.blocks()
    check(blocks[-1]["StringResult"] == "00000001", "quit: %r" % blocks[-1]["StringResult"])
    host.proc.stdin.close()
    check(host.proc.wait(timeout=60) == 0, "the host ends cleanly")

    # A host whose input ends inside a message stops with a failure.
    short = Host(sys.argv[1])
    short.proc.stdin.write(struct.pack("<I", 100) + b'{"Type":')
    short.proc.stdin.close()
    check(short.proc.wait(timeout=60) == 1, "a truncated message ends the host with a failure")

    if FAILURES:
        print("%d check(s) failed" % len(FAILURES), file=sys.stderr)
        return 1
    print("native-messaging client: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
