#!/usr/bin/python3
# Bench: vornik on an 80x24 pty: wake-ups while idle (against irssi and finch), key echo, login time.
#
#   client_console.py --vornik PATH --ymsgd PATH [--idle-seconds 10] [--keys 200] [--logins 20]
# Each figure is printed next to its target; nothing is asserted, the exit status is 0 unless
# a program could not be driven at all.
import argparse
import fcntl
import os
import re
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

PASSWORD = "bench-secret"
PROMPT = b"Vornik $"
# Terminal control sequences, removed before looking for an echoed key.
CONTROL = re.compile(rb"\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[()*+].|\x1b.")


def die(why):
    print(f"client_console: {why}", file=sys.stderr)
    sys.exit(1)


def figure(name, value, unit="", target=""):
    print(f"{name:<52} {value:>12} {unit:<6} {target}")


def verdict(met):
    return "met" if met else "NOT met"


def path_without(program):
    """PATH with every directory that holds program left out."""
    dirs = [d for d in os.environ.get("PATH", "/usr/bin:/bin").split(":") if d]
    return ":".join(d for d in dirs if not os.access(os.path.join(d, program), os.X_OK))


class Terminal:
    """A program on the slave side of an 80x24 pty; everything it writes collected from the master."""

    def __init__(self, argv, env):
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        self.seen = bytearray()
        self.last_read = None
        self.proc = subprocess.Popen(
            argv, stdin=slave, stdout=slave, stderr=slave, env=env, start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0), close_fds=True)
        os.close(slave)
        os.set_blocking(self.master, False)

    @property
    def pid(self):
        return self.proc.pid

    def pump(self, timeout):
        """Reads what is there, waiting at most timeout seconds for the first bytes; returns the read time."""
        ready, _, _ = select.select([self.master], [], [], max(timeout, 0))
        if not ready:
            return None
        at = None
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except (BlockingIOError, OSError):
                return at
            if not chunk:
                return at
            at = self.last_read = time.perf_counter()
            self.seen += chunk

    def wait_for(self, what, start, timeout):
        """The time of the read that brought what (after offset start), or None at the deadline."""
        end = time.monotonic() + timeout
        while self.seen.find(what, start) < 0:
            left = end - time.monotonic()
            if left <= 0 or (self.proc.poll() is not None and not self.readable()):
                return None
            self.pump(min(left, 0.05))
        return self.last_read

    def readable(self):
        return bool(select.select([self.master], [], [], 0)[0])

    def drain(self, quiet):
        """Reads until nothing has come for quiet seconds."""
        while self.pump(quiet) is not None:
            pass

    def type(self, keys):
        os.write(self.master, keys)

    def stop(self, keys=b"", grace=3.0):
        if keys and self.proc.poll() is None:
            try:
                self.type(keys)
            except OSError:
                pass
            end = time.monotonic() + grace
            while self.proc.poll() is None and time.monotonic() < end:
                self.pump(0.02)
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        os.close(self.master)


def voluntary_switches(pid):
    """Voluntary context switches summed over the process's threads."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def idle_switches(term, seconds):
    """Switches over seconds while nothing is typed; the master is read throughout so output never blocks."""
    before = voluntary_switches(term.pid)
    end = time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0:
        term.pump(left)
    return voluntary_switches(term.pid) - before


class Relay:
    """Loopback TCP relay to ymsgd that notes when it accepted each connection."""

    def __init__(self, port):
        self.target = port
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.accepted = []
        self.lock = threading.Lock()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            at = time.perf_counter()
            with self.lock:
                self.accepted.append(at)
            threading.Thread(target=self.pipe, args=(client,), daemon=True).start()

    def pipe(self, client):
        server = socket.create_connection(("127.0.0.1", self.target))
        for s in (client, server):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        other = {client: server, server: client}
        try:
            while True:
                ready, _, _ = select.select([client, server], [], [])
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    other[s].sendall(data)
        except OSError:
            pass
        finally:
            client.close()
            server.close()

    def last_accept(self):
        with self.lock:
            return self.accepted[-1] if self.accepted else None


def start_server(ymsgd, work):
    db = os.path.join(work, "bench.db")
    subprocess.run([ymsgd, "useradd", "alice", "--db", db], input=PASSWORD + "\n", text=True,
                   check=True, stdout=subprocess.DEVNULL)
    log = open(os.path.join(work, "ymsgd.log"), "w+")
    proc = subprocess.Popen([ymsgd, "serve", "--listen", "127.0.0.1", "--port", "0", "--db", db],
                            stderr=log, stdout=subprocess.DEVNULL)
    for _ in range(100):
        time.sleep(0.05)
        log.seek(0)
        m = re.search(r"listening on \S*:(\d+)", log.read())
        if m:
            return proc, int(m.group(1))
    proc.kill()
    die("ymsgd did not start")


def vornik_home(work, name, port):
    home = os.path.join(work, name)
    os.makedirs(home, exist_ok=True)
    conf = os.path.join(home, ".vornik.conf")
    with open(conf, "w") as f:
        f.write(f"YA=alice\nPW={PASSWORD}\nHOST=127.0.0.1\nPORT={port}\n")
    os.chmod(conf, 0o600)
    return home


def environment(home):
    return {"HOME": home, "TERM": "xterm", "LANG": "C.UTF-8", "PATH": path_without("kdialog")}


def start_vornik(vornik, home):
    term = Terminal([vornik], environment(home))
    if term.wait_for(PROMPT, 0, 20) is None:
        text = term.seen.decode(errors="replace")
        term.stop()
        die(f"vornik did not reach its prompt:\n{text}")
    return term


def idle_other(program, work, seconds):
    """Switches of program idling at its own UI with an empty HOME, or None if it is not installed."""
    path = shutil.which(program)
    if not path:
        return None
    home = os.path.join(work, program + "-home")
    os.makedirs(home)
    term = Terminal([path], environment(home))
    # Start-up work (writing its default files, first draw) is over once the screen is quiet.
    end = time.monotonic() + 3
    while time.monotonic() < end:
        term.pump(0.1)
    term.drain(1.0)
    if term.proc.poll() is not None:
        term.stop()
        die(f"{program} exited while starting:\n{term.seen.decode(errors='replace')}")
    count = idle_switches(term, seconds)
    term.stop()
    return count


def key_echo(term, keys, gap):
    """Seconds from writing each key to the master until it comes back, control sequences aside."""
    letters = b"qvwxyzgjk"
    times = []
    typed = 0
    term.drain(0.3)
    # With the driver's echo on, the time would be the kernel's, not vornik's.
    if termios.tcgetattr(term.master)[3] & termios.ECHO:
        die("the pty echoes by itself; vornik did not turn echo off")
    for i in range(keys):
        key = letters[i % len(letters):i % len(letters) + 1]
        start = len(term.seen)
        sent = time.perf_counter()
        term.type(key)
        echoed = None
        while echoed is None and time.perf_counter() - sent < 2:
            got = term.pump(0.5)
            if got is not None and key in CONTROL.sub(b"", bytes(term.seen[start:])):
                echoed = got
        if echoed is None:
            die(f"key {key!r} was not echoed within 2 s")
        times.append(echoed - sent)
        typed += 1
        # Rubbed out before the line reaches the edge, so every key is drawn the same way.
        if typed == 40:
            term.type(b"\x7f" * typed)
            typed = 0
        end = time.perf_counter() + gap
        while (left := end - time.perf_counter()) > 0:
            term.pump(left)
    return times


def login_times(vornik, work, port, runs):
    """Accept to prompt; the relay's own two hops per packet are counted in, so the figure errs high."""
    relay = Relay(port)
    home = vornik_home(work, "relayed", relay.port)
    times = []
    for _ in range(runs):
        term = Terminal([vornik], environment(home))
        shown = term.wait_for(PROMPT, 0, 20)
        accepted = relay.last_accept()
        if shown is None or accepted is None:
            text = term.seen.decode(errors="replace")
            term.stop()
            die(f"vornik did not log in through the relay:\n{text}")
        times.append(shown - accepted)
        term.drain(0.1)
        term.stop(b"\x03")  # Ctrl-C logs out, so the next login is not a duplicate
        relay.accepted.clear()
    relay.listener.close()
    return times


def ms(seconds):
    return f"{seconds * 1000:.3f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vornik", required=True)
    ap.add_argument("--ymsgd", required=True)
    ap.add_argument("--idle-seconds", type=float, default=10)
    ap.add_argument("--keys", type=int, default=200)
    ap.add_argument("--gap", type=float, default=0.02)
    ap.add_argument("--logins", type=int, default=20)
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="client-console-")
    server, port = start_server(a.ymsgd, work)
    try:
        print(f"== 1. voluntary context switches over {a.idle_seconds:g} s idle on an 80x24 pty")
        term = start_vornik(a.vornik, vornik_home(work, "direct", port))
        term.drain(1.0)
        mine = idle_switches(term, a.idle_seconds)
        others = {p: idle_other(p, work, a.idle_seconds) for p in ("irssi", "finch")}
        least = min([c for c in others.values() if c is not None], default=None)
        met = mine <= 2 and (least is None or mine <= least)
        figure("vornik, logged in", mine, "", f"(target <= 2 and <= irssi, finch: {verdict(met)})")
        for p, c in others.items():
            figure(f"{p}, no accounts", "not installed" if c is None else c)

        print(f"== 2. key to echo through the pty, {a.keys} keys, {a.gap * 1000:g} ms apart")
        times = key_echo(term, a.keys, a.gap)
        term.stop(b"\x03")
        med = statistics.median(times)
        figure("median", ms(med), "ms", f"(target <= 1 ms: {verdict(med <= 0.001)})")
        figure("p90", ms(statistics.quantiles(times, n=10)[-1]), "ms")
        figure("max", ms(max(times)), "ms")

        print(f"== 3. TCP connection accepted to \"Vornik $\" on the pty, {a.logins} logins through a relay")
        times = login_times(a.vornik, work, port, a.logins)
        med = statistics.median(times)
        figure("median", ms(med), "ms", f"(target <= 10 ms: {verdict(med <= 0.010)})")
        figure("min", ms(min(times)), "ms")
        figure("max", ms(max(times)), "ms")
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
