# A real PostgreSQL on a temporary directory, reached only through a Unix socket; as root it runs as postgres.
import glob
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

SUPERUSER = "ymsgd_test"


def bindir():
    """Where initdb and pg_ctl are: Debian keeps them off PATH, one directory per version."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=lambda p: int(p.split("/")[4]))
    if found:
        return Path(found[-1]).parent
    initdb = shutil.which("initdb")
    if initdb:
        return Path(initdb).parent
    raise RuntimeError("PostgreSQL's initdb is not installed (scripts/setup installs postgresql)")


class PgServer:
    """One PostgreSQL cluster: initdb once, then start, kill -9 and start again, stop."""

    def __init__(self):
        self.bin = bindir()
        # Under /tmp itself: the postgres user must reach it, and socket paths are short.
        self.dir = Path(tempfile.mkdtemp(prefix="ymsgd-pg-"))
        self.data = self.dir / "data"
        self.socket = self.dir / "run"
        self.log = self.dir / "postgres.log"
        self.as_root = os.geteuid() == 0
        self.socket.mkdir()
        if self.as_root:
            pg = pwd.getpwnam("postgres")
            for p in (self.dir, self.socket):
                os.chown(p, pg.pw_uid, pg.pw_gid)
        self._as_owner([self.bin / "initdb", "-D", self.data, "-U", SUPERUSER, "--auth-local=trust",
                        "--auth-host=reject", "-E", "UTF8", "--no-sync"])
        self.databases = 0

    def _as_owner(self, cmd, **kw):
        cmd = [str(c) for c in cmd]
        if self.as_root:
            cmd = ["runuser", "-u", "postgres", "--"] + cmd
        return subprocess.run(cmd, check=True, capture_output=True, timeout=120, **kw)

    def start(self):
        opts = f"-c listen_addresses='' -c unix_socket_directories='{self.socket}' -c fsync=off"
        self._as_owner([self.bin / "pg_ctl", "start", "-w", "-D", self.data, "-l", self.log, "-o", opts])

    def stop(self):
        self._as_owner([self.bin / "pg_ctl", "stop", "-w", "-D", self.data, "-m", "fast"])

    def postmaster(self):
        pidfile = self.data / "postmaster.pid"
        return int(pidfile.read_text().split("\n")[0]) if pidfile.exists() else None

    def processes(self):
        pid = self.postmaster()
        return [pid] + [int(p.split("/")[2]) for p in glob.glob("/proc/[0-9]*/stat") if _parent(p) == pid]

    def freeze(self):
        """SIGSTOP to the postmaster and its children: a server that hangs without closing anything."""
        os.kill(self.postmaster(), signal.SIGSTOP)  # no child is forked while they are listed
        for p in self.processes()[1:]:
            os.kill(p, signal.SIGSTOP)

    def thaw(self):
        for p in self.processes():
            os.kill(p, signal.SIGCONT)

    def kill(self):
        """SIGKILL to the postmaster and its children, as a crash of its machine; waits for their end."""
        pid = self.postmaster()
        os.kill(pid, signal.SIGSTOP)  # no child is forked while they are listed
        children = self.processes()[1:]
        for p in [pid] + children:
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 30
        # Until reaped: PostgreSQL takes a pid that is still a zombie for a live postmaster.
        while any(os.path.exists(f"/proc/{p}") for p in [pid] + children):
            if time.monotonic() > deadline:
                raise RuntimeError("PostgreSQL did not end on SIGKILL")
            time.sleep(0.02)

    def url(self, database, password=None):
        auth = f"{SUPERUSER}:{password}@" if password else ""
        return f"postgresql://{auth}/{database}?host={self.socket}" + ("" if password else f"&user={SUPERUSER}")

    def psql(self, sql, database="postgres"):
        """Runs sql as the superuser; its rows, |-separated."""
        res = subprocess.run([str(self.bin / "psql"), "-X", "-At", "-v", "ON_ERROR_STOP=1", "-h", str(self.socket),
                              "-U", SUPERUSER, "-d", database, "-c", sql],
                             check=True, capture_output=True, text=True, timeout=60)
        return res.stdout.splitlines()

    def new_database(self):
        self.databases += 1
        name = f"t{self.databases}"
        self.psql(f"CREATE DATABASE {name}")
        return name

    def close(self):
        try:
            if self.postmaster():
                self.stop()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


def _parent(stat_path):
    try:
        return int(Path(stat_path).read_text().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None
