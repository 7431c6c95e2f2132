# Fixtures for the end-to-end tests: a real ymsgd per test on its own port, db and HOME.
import os
import re
import signal
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
import ymsgpeer  # noqa: E402
from vornik_pty import PATIENCE, scripted, vk, vk_local  # noqa: E402,F401  (the client's pty fixtures)

TOP = Path(__file__).resolve().parents[2]


def find_binary(env, relpath):
    """The path CTest passes in env, or the newest one under a build directory."""
    if os.environ.get(env):
        path = Path(os.environ[env])
        if not path.is_file():
            pytest.fail(f"{env}={path} does not exist")
        return path
    found = sorted((p for p in TOP.glob(f"build*/{relpath}") if p.is_file()),
                   key=lambda p: p.stat().st_mtime, reverse=True)
    if not found:
        pytest.fail(f"no {relpath} under {TOP}/build*; build it or set {env}")
    return found[0]


def wait_for(what, check, timeout=PATIENCE, interval=0.05, show=lambda: ""):
    """Polls check() until it gives a true value; fails with what was seen."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"timed out after {timeout}s waiting for {what}\n{show()}")
        time.sleep(interval)


class Ymsgd:
    """One ymsgd database and, when started, its serving process."""

    def __init__(self, binary, workdir, env):
        self.binary = binary
        self.dir = workdir
        self.db = workdir / "ymsgd.db"
        self.env = env
        self.proc = None
        self.port = None
        self.logs = []          # one log file per start, in order
        self.peers = []

    # admin commands
    def run(self, *args, stdin=None, check=True, db=True, timeout=30):
        """Runs `ymsgd ARGS [--db DB]`; stdin is text given as standard input."""
        cmd = [str(self.binary), *map(str, args)] + (["--db", str(self.db)] if db else [])
        res = subprocess.run(cmd, input=(stdin or "").encode(), capture_output=True,
                             env=self.env, cwd=self.dir, timeout=timeout)
        res.stdout, res.stderr = res.stdout.decode(errors="replace"), res.stderr.decode(errors="replace")
        if check and res.returncode != 0:
            pytest.fail(f"{cmd} exited {res.returncode}\nstdout: {res.stdout}\nstderr: {res.stderr}")
        return res

    def useradd(self, id, password):
        return self.run("useradd", id, stdin=password + "\n")

    def buddy_add(self, owner, group, *buddies):
        return self.run("buddy-add", owner, group, *buddies)

    # the serving process
    def start(self, *extra):
        assert self.proc is None, "already running"
        log = self.dir / f"ymsgd-{len(self.logs)}.log"
        self.logs.append(log)
        with open(log, "wb") as f:
            self.proc = subprocess.Popen(
                [str(self.binary), "serve", "--listen", "127.0.0.1", "--port", "0",
                 "--db", str(self.db), *map(str, extra)],
                stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT,
                env=self.env, cwd=self.dir)

        def listening():
            m = re.search(r"listening on \S+:(\d+)", log.read_text(errors="replace"))
            if m:
                return int(m.group(1))
            if self.proc.poll() is not None:
                pytest.fail(f"ymsgd exited {self.proc.returncode} before listening\n{self.log}")
            return None

        self.port = wait_for("ymsgd to listen", listening, show=lambda: self.log)
        return self.port

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Sends sig and waits; the exit status (negative: killed by a signal)."""
        if self.proc is None:
            return None
        self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            pytest.fail(f"ymsgd did not end within {timeout}s of signal {sig}\n{self.log}")
        self.proc = None
        return code

    def restart(self, *extra):
        self.stop()
        return self.start(*extra)

    def offline_count(self, to_lc):
        """How many messages wait in the store for to_lc."""
        con = sqlite3.connect(self.db, timeout=5)
        try:
            return con.execute("SELECT count(*) FROM offline WHERE to_lc = ?", (to_lc,)).fetchone()[0]
        finally:
            con.close()

    @property
    def log(self):
        """The output of every start so far."""
        return "".join(f"--- {p.name}\n" + p.read_text(errors="replace") for p in self.logs)

    def wait_log(self, pattern, timeout=PATIENCE):
        return wait_for(f"/{pattern}/ in the ymsgd log",
                        lambda: re.search(pattern, self.log), timeout, show=lambda: self.log)

    # clients
    def connect(self, name=None):
        peer = ymsgpeer.Peer("127.0.0.1", self.port, name=name)
        self.peers.append(peer)
        return peer

    def login(self, id, password, state=0, rcvbuf=None):
        peer = ymsgpeer.Peer.login("127.0.0.1", self.port, id, password, state, rcvbuf=rcvbuf)
        self.peers.append(peer)
        return peer

    def login_code(self, id, password):
        """The failure code of a login (0 when it succeeded)."""
        peer = self.connect(id)
        code, _ = peer.authenticate(id, password)
        peer.close()
        return code

    def close(self):
        """Ends the peers and the server; the problems seen: a bad exit, sanitizer reports."""
        for p in self.peers:
            p.close()
        problems = []
        if self.proc is not None:
            code = self.stop(signal.SIGTERM)
            if code != 0:
                problems.append(f"ymsgd exited {code} on SIGTERM")
        for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            if marker in self.log:
                problems.append(f"{marker!r} in the ymsgd log")
        return problems


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)


# ---- sanitizer reports of the children ------------------------------------------------
# A report in a child can go unseen (a stderr nobody reads), so every sanitized child writes
# its reports to files in one directory, and each test fails that leaves a new one behind.
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS")


def sanitized_build():
    """VORNIK_SANITIZED as the build sets it, or else whether a binary has the runtime in it."""
    flag = os.environ.get("VORNIK_SANITIZED")
    if flag is not None:
        return flag not in ("", "0")
    for env in ("YMSGD", "VORNIK"):
        path = os.environ.get(env)
        if path and Path(path).is_file():
            data = Path(path).read_bytes()
            if b"__asan_init" in data or b"__ubsan_handle" in data:
                return True
    return False


@pytest.fixture(scope="session")
def sanitizer_dir(tmp_path_factory):
    if not sanitized_build():
        yield None
        return
    d = tmp_path_factory.mktemp("sanitizer")
    saved = {k: os.environ.get(k) for k in SANITIZER_OPTIONS}
    for k, v in saved.items():
        os.environ[k] = ":".join(filter(None, [v, f"log_path={d}/san"]))
    yield d
    for k, v in saved.items():
        if v is None:
            os.environ.pop(k, None)
        else:
            os.environ[k] = v


@pytest.fixture(autouse=True)
def no_sanitizer_reports(request, sanitizer_dir):
    """Fails the test (after its processes have ended) on any sanitizer report they wrote."""
    if sanitizer_dir is None:
        yield
        return
    before = set(sanitizer_dir.iterdir())
    yield
    new = sorted(set(sanitizer_dir.iterdir()) - before)
    if new:
        texts = "\n".join(f"--- {p.name}\n{p.read_text(errors='replace')[:4000]}" for p in new)
        pytest.fail(f"sanitizer reports from {request.node.nodeid}:\n{texts}", pytrace=False)


@pytest.fixture(scope="session")
def ymsgd_binary():
    return find_binary("YMSGD", "server/ymsgd")


@pytest.fixture(scope="session")
def vornik_binary():
    return find_binary("VORNIK", "src/vornik")


@pytest.fixture
def home(tmp_path, monkeypatch):
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    return h


@pytest.fixture
def ymsgd(request, ymsgd_binary, tmp_path, home):
    """A database and a server not yet started: add accounts, then start()."""
    work = tmp_path / "ymsgd"
    work.mkdir()
    env = dict(os.environ, HOME=str(home))
    srv = Ymsgd(ymsgd_binary, work, env)
    yield srv
    problems = srv.close()
    rep = getattr(request.node, "rep_call", None)
    if srv.logs and (rep is None or rep.failed or problems):
        print(f"ymsgd output:\n{srv.log}")
    if problems:
        pytest.fail("; ".join(problems))


@pytest.fixture
def server(ymsgd):
    """A started server with an empty database."""
    ymsgd.start()
    return ymsgd


# ---- PostgreSQL -----------------------------------------------------------------------
@pytest.fixture(scope="session")
def pg_server():
    """One real PostgreSQL for the session (initdb is the slow part), on a Unix socket only."""
    import pgserver
    try:
        srv = pgserver.PgServer()
    except RuntimeError as e:
        pytest.fail(str(e))
    srv.start()
    yield srv
    srv.close()


@pytest.fixture
def pg_ymsgd(ymsgd, pg_server):
    """A ymsgd on a fresh PostgreSQL database, not yet started; db is its URL."""
    ymsgd.pg = pg_server
    ymsgd.pg_database = pg_server.new_database()
    ymsgd.db = pg_server.url(ymsgd.pg_database)
    yield ymsgd
    if not pg_server.postmaster():  # a test that killed it and failed before the restart
        pg_server.start()
