# The admin commands, run against the database of a running server.
import stat

import pytest

import ymsgpeer as y
from project import project_version

SECRET = "s3cret-Pässword"


def test_useradd_keeps_secrets_out_of_files_modes_and_logs(server):
    res = server.useradd("alice", SECRET)
    assert stat.S_IMODE(server.db.stat().st_mode) == 0o600
    assert server.login_code("alice", SECRET) == 0
    assert server.login_code("alice", "wrong") == 13
    secrets = [SECRET, y.hash_p(SECRET), y.hash_c(SECRET), y.md5crypt(SECRET)]
    for text in (res.stdout, res.stderr, server.log):
        for s in secrets:
            assert s not in text


def test_passwd_replaces_the_old_password(server):
    server.useradd("alice", "old password")
    server.run("passwd", "alice", stdin="new password\n")
    assert server.login_code("alice", "old password") == 13
    assert server.login_code("alice", "new password") == 0


def test_lock_unlock_and_userdel(server):
    server.useradd("alice", SECRET)
    server.run("lock", "alice")
    assert server.login_code("alice", SECRET) == 14
    server.run("unlock", "alice")
    assert server.login_code("alice", SECRET) == 0
    server.run("userdel", "alice")
    assert server.login_code("alice", SECRET) == 3


def test_commands_on_unknown_or_existing_ids_fail_without_changes(server):
    server.useradd("alice", SECRET)
    for args, stdin in [(("useradd", "ALICE"), "other\n"), (("passwd", "nobody"), "x\n"),
                        (("useradd", "bob"), ""), (("passwd", "alice"), "\n"),
                        (("lock", "nobody"), None), (("userdel", "nobody"), None)]:
        res = server.run(*args, stdin=stdin, check=False)
        assert res.returncode != 0, (args, res.stdout, res.stderr)
        assert res.stderr.strip(), f"{args}: no message"
    assert server.login_code("alice", SECRET) == 0


@pytest.mark.parametrize("args", [["--version"], ["serve", "--version"]])
def test_version_prints_the_projects_version_and_exits_0(ymsgd, args):
    res = ymsgd.run(*args, db=False, check=False, timeout=10)
    assert (res.returncode, res.stdout, res.stderr) == (0, f"ymsgd {project_version()}\n", "")


@pytest.mark.parametrize("args", [
    [],
    ["frobnicate"],
    ["useradd"],
    ["passwd", "a", "b"],
    ["buddy-add", "alice"],
    ["serve", "--port"],
    ["serve", "--port", "http"],
    ["serve", "--port", "70000"],
    ["serve", "--no-such-option"],
    ["serve", "--log-level", "verbose"],
    ["useradd", "alice", "--log-level", "debug"],
    ["migrate"],
    ["migrate", "--from", "a.db", "extra"],
    ["useradd", "alice", "--from", "a.db"],
])
def test_bad_usage_exits_2(ymsgd, args):
    res = ymsgd.run(*args, db=False, check=False, timeout=10)
    assert res.returncode == 2, (res.stdout, res.stderr)
    assert res.stderr.strip()
