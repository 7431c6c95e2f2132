#!/usr/bin/python3
# Bench: how fast ymsgd's log grows while one client floods it at about 1.2 MB/s.
#
#   log_flood.py --ymsgd PATH [--seconds 20] [--rate 1200000] [--log-level LEVEL]
# The flood mixes what each leaves a log line for: messages (stored for an offline user),
# adds of unknown ids, presence changes, and connections that fail to log in. Prints the
# bytes sent and the log's bytes per second; nothing is asserted.
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import ymsgpeer as y  # noqa: E402

PASSWORD = "bench-secret"


def start(ymsgd, work, level):
    db = os.path.join(work, "flood.db")
    for user in ("alice", "carol"):
        subprocess.run([ymsgd, "useradd", user, "--db", db], input=PASSWORD + "\n", text=True, check=True,
                       stdout=subprocess.DEVNULL)
    log_path = os.path.join(work, "ymsgd.log")
    log = open(log_path, "w+")
    extra = ["--log-level", level] if level else []
    proc = subprocess.Popen([ymsgd, "serve", "--port", "0", "--db", db, *extra], stderr=log,
                            stdout=subprocess.DEVNULL)
    for _ in range(200):
        time.sleep(0.05)
        log.seek(0)
        for line in log:
            if "listening on" in line:
                return proc, log_path, int(line.rsplit(":", 1)[1].split()[0])
    sys.exit("ymsgd did not start")


def failed_login(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(y.encode(y.SVC_AUTHRESP, 0, 0, [(y.K.ACCOUNT, "alice"), (y.K.ID, "alice")]))
    s.close()
    return 60


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ymsgd", required=True)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--rate", type=int, default=1_200_000, help="bytes a second the client sends")
    ap.add_argument("--log-level")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as work:
        proc, log_path, port = start(args.ymsgd, work, args.log_level)
        alice = y.Peer.login("127.0.0.1", port, "alice", PASSWORD)
        alice.sock.setblocking(True)
        text = "x" * 400
        sent, n = 0, 0
        began = time.monotonic()
        while (elapsed := time.monotonic() - began) < args.seconds:
            if sent > args.rate * elapsed:
                time.sleep(0.001)
                alice.pending.clear()
                continue
            kind = n % 4
            if kind == 0:
                alice.send_im("carol", f"{n} {text}")
                sent += len(text) + 100
            elif kind == 1:
                alice.add_buddy(f"nobody{n}")
                sent += 70
            elif kind == 2:
                alice.set_away(n % 10, None)
                sent += 40
            elif n % 40 == 3:
                sent += failed_login(port)
            n += 1
            if n % 500 == 0:
                alice.round_trip(timeout=30)
                alice.pending.clear()
        alice.round_trip(timeout=30)
        took = time.monotonic() - began
        size = os.path.getsize(log_path)
        proc.terminate()
        proc.wait(10)
        final = os.path.getsize(log_path)
        print(f"flood: {sent / took / 1e6:.2f} MB/s for {took:.1f} s ({sent} bytes, {n} packets)")
        print(f"log at --log-level {args.log_level or 'info'}: {size} bytes while flooded, "
              f"{size / took:.0f} bytes/s; {final} bytes after the stop")


if __name__ == "__main__":
    main()
