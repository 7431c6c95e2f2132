# ymsgd's operation: a database others may read, a full disk, rejects without a request, and the log under floods.
import os

import pytest

import ymsgpeer as y
from ymsgpeer import K

PW = "pw-123456"


@pytest.mark.parametrize("target, mode, chmod", [
    ("ymsgd.db", 0o644, "chmod 600 {db}"),
    ("ymsgd.db", 0o640, "chmod 600 {db}"),
    ("ymsgd.db", 0o602, "chmod 600 {db}"),
    ("ymsgd.db-wal", 0o644, "chmod 600 {db}-wal"),
    ("ymsgd.db-shm", 0o604, "chmod 600 {db}-shm"),
    (".", 0o777, "chmod o-w {dir}"),
    (".", 0o1777, "chmod o-w {dir}"),
], ids=["db-world-readable", "db-group-readable", "db-world-writable", "wal-readable", "shm-readable",
        "directory-world-writable", "directory-sticky-world-writable"])
def test_a_database_open_to_others_is_not_served_and_the_message_names_the_chmod(ymsgd, target, mode, chmod):
    ymsgd.useradd("alice", PW)
    path = ymsgd.dir / target
    if not path.exists():
        path.touch()
    os.chmod(path, mode)
    res = ymsgd.run("serve", "--port", "0", check=False, timeout=10)
    assert res.returncode == 1, (res.stdout, res.stderr)
    assert chmod.format(db=ymsgd.db, dir=ymsgd.dir) in res.stderr, res.stderr
    os.chmod(path, 0o700 if target == "." else 0o600)
    ymsgd.start()
    assert ymsgd.login_code("alice", PW) == 0


def test_a_database_of_the_owner_alone_in_a_shared_readable_directory_is_served(ymsgd):
    ymsgd.useradd("alice", PW)
    os.chmod(ymsgd.dir, 0o755)
    ymsgd.start()
    assert ymsgd.login_code("alice", PW) == 0
