#!/usr/bin/python3
# Bench: ymsgd's gate. Guesses evaluated against one account under a parallel flood from one
# address, and ymsgd's memory with a crowd of half-sent packets before login, and after they close.
#
#   gate.py --ymsgd PATH [--seconds 60] [--workers 64] [--crowd 19900] [--half 2047] [-- SERVE-OPTIONS]
# Each figure is printed next to its target; nothing is asserted.
import argparse
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import ymsgpeer as y  # noqa: E402
from ymsgpeer import K  # noqa: E402

PASSWORD = "bench-secret"


def figure(name, value, unit="", target=""):
    print(f"{name:<60} {value:>12} {unit:<6} {target}")


class Server:
    def __init__(self, binary, work, extra):
        self.db = work / "ymsgd.db"
        self.log = work / "ymsgd.log"
        subprocess.run([binary, "useradd", "gus", "--db", self.db], input=PASSWORD + "\n", text=True,
                       check=True, capture_output=True)
        with open(self.log, "wb") as f:
            self.proc = subprocess.Popen([binary, "serve", "--port", "0", "--db", self.db, *extra],
                                         stdout=f, stderr=subprocess.STDOUT)
        for _ in range(200):
            m = re.search(r"listening on \S+:(\d+)", self.log.read_text(errors="replace"))
            if m:
                self.port = int(m.group(1))
                return
            time.sleep(0.05)
        sys.exit(f"gate: ymsgd did not start\n{self.log.read_text(errors='replace')}")

    def text(self):
        return self.log.read_text(errors="replace")

    def rss_kib(self):
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def one_guess(port):
    """One wrong guess as gus, not waiting for its answer, as a guesser would not; True once sent."""
    try:
        g = y.Peer("127.0.0.1", port, timeout=60)
    except OSError:
        return False
    try:
        g.send(y.SVC_VERIFY)
        g.expect(y.SVC_VERIFY, timeout=60)
        g.send(y.SVC_AUTH, 0, [(K.ID, "gus")])
        auth = g.expect(y.SVC_AUTH, timeout=60)
        g.session = auth.session
        r6, r96 = y.auth_responses("gus", "wrong", auth.get(K.CHALLENGE))
        g.send(y.SVC_AUTHRESP, 0, [(K.ACCOUNT, "gus"), (K.RESPONSE6, r6), (K.RESPONSE96, r96)])
        return True
    except (OSError, y.ConnectionClosed, TimeoutError, y.ProtocolError):
        return False
    finally:
        g.close()


def guess_flood(srv, seconds, workers):
    stop = time.monotonic() + seconds
    sent = [0] * workers

    def work(i):
        while time.monotonic() < stop:
            sent[i] += one_guess(srv.port)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    text = srv.text()
    # the log's times are UTC ISO 8601: count the evaluated guesses per second of the run
    stamps = re.findall(r"^\S+T(\d\d):(\d\d):(\d\d)\.\d+Z login failed .*wrong password", text, re.M)
    per_second = {}
    for h, m, s in stamps:
        per_second[(h, m, s)] = per_second.get((h, m, s), 0) + 1
    evaluated = len(stamps)
    refused = text.count("refused unevaluated")
    figure(f"guesses sent ({workers} parallel connections, {seconds:g} s)", sum(sent))
    figure("  refused unevaluated", refused)
    figure("  connections refused at the door (per-address limit)", text.count("too many connections"))
    figure("  evaluated per second, highest", max(per_second.values(), default=0))
    figure(f"  evaluated in {seconds:g} s", evaluated, "", "goal <= 10 a minute")


def memory_crowd(srv, crowd, half, per_address):
    base = srv.rss_kib()
    header_len = min(0xFFFF, max(half, 20) - 20 + 1)
    data = (b"YMSG" + (10).to_bytes(2, "big") + b"\0\0" + header_len.to_bytes(2, "big") +
            y.SVC_PING.to_bytes(2, "big") + bytes(8) + b"p" * (half - 20))[:half]
    socks = []
    try:
        for i in range(crowd):
            n = i // per_address
            s = socket.socket()
            s.bind((f"127.1.{n // 250}.{n % 250 + 1}", 0))
            s.connect(("127.0.0.1", srv.port))
            s.sendall(data)
            socks.append(s)
    except OSError as e:
        print(f"gate: stopped at {len(socks)} connections: {e}", file=sys.stderr)
    # wait until the server has read them all: its memory stops growing
    last, steady = -1, 0
    while steady < 5:
        time.sleep(0.2)
        now = srv.rss_kib()
        steady = steady + 1 if now == last else 0
        last = now
    held = srv.rss_kib()
    for s in socks:
        s.close()
    for _ in range(300):
        if srv.text().count("closed by peer") >= len(socks):
            break
        time.sleep(0.1)
    time.sleep(2)
    after = srv.rss_kib()
    figure("RSS before the crowd", f"{base / 1024:.1f}", "MB")
    figure(f"RSS with {len(socks)} connections of {half} bytes sent before login", f"{held / 1024:.1f}", "MB",
           "goal < 64 MB")
    figure("RSS after they closed", f"{after / 1024:.1f}", "MB", "goal: given back")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ymsgd", required=True)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--workers", type=int, default=64)
    ap.add_argument("--crowd", type=int, default=19900)
    ap.add_argument("--half", type=int, default=2047, help="bytes of the half-sent packet")
    ap.add_argument("--per-address", type=int, default=30)
    ap.add_argument("serve", nargs="*", help="further ymsgd serve options")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        srv = Server(a.ymsgd, Path(d), a.serve)
        try:
            guess_flood(srv, a.seconds, a.workers)
        finally:
            srv.stop()
    with tempfile.TemporaryDirectory() as d:
        srv = Server(a.ymsgd, Path(d), a.serve)
        try:
            memory_crowd(srv, a.crowd, a.half, a.per_address)
        finally:
            srv.stop()


if __name__ == "__main__":
    main()
