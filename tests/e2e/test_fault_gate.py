# The gate of ymsgd: small packets before login, per-address connection limits, a shorter login
# timeout when descriptors run short, and the memory of closed connections given back.
import re
import socket
import time
from pathlib import Path

import pytest

import ymsgpeer as y
from conftest import sanitized_build
from ymsgpeer import K

PW = "pw-123456"
PRELOGIN_PACKET = 2048


def stalled(srv, source, data=b""):
    """A connection from source that sends data and then nothing."""
    s = socket.create_connection(("127.0.0.1", srv.port), source_address=(source, 0))
    s.sendall(data)
    return s


def closed_by_server(sock, timeout):
    return y.closed_by_server(sock, time.monotonic() + timeout)


def ping_of(size):
    """A PING of exactly size bytes, header included."""
    pad = size - len(y.encode(y.SVC_PING, pairs=[(K.TEXT, "")]))
    return y.encode(y.SVC_PING, pairs=[(K.TEXT, "p" * pad)])


@pytest.mark.parametrize("data, refused", [
    (ping_of(PRELOGIN_PACKET), False),
    (ping_of(PRELOGIN_PACKET + 1), True),
    (ping_of(20 + 0xFFFF)[:20 + 1000], True),   # announced whole, sent in part
], ids=["at-the-limit", "one-byte-more", "half-sent-large"])
def test_before_login_packets_past_a_few_kb_are_a_protocol_error(server, data, refused):
    c = server.connect("early")
    c.send_bytes(data)
    if refused:
        c.wait_closed(timeout=5)
        server.wait_log("decode error .*longer than allowed")
    else:
        c.expect(y.SVC_PING)


def test_after_login_large_packets_pass(ymsgd):
    for i in ("ann", "ben"):
        ymsgd.useradd(i, PW)
    ymsgd.start()
    ann, ben = ymsgd.login("ann", PW), ymsgd.login("ben", PW)
    text = "x" * 60000
    ann.send_im("ben", text)
    assert ben.expect(y.SVC_MESSAGE).get(K.TEXT) == text


def wait_count(srv, pattern, n, timeout=10):
    """Waits until pattern is found n times in the log."""
    deadline = time.monotonic() + timeout
    while len(re.findall(pattern, srv.log)) < n:
        if time.monotonic() > deadline:
            pytest.fail(f"/{pattern}/ not {n} times in the ymsgd log\n{srv.log[-3000:]}")
        time.sleep(0.05)


def refused(srv, source, n):
    wait_count(srv, f"refused {re.escape(source)}:", n)
    assert srv.log.count(f"refused {source}:") == n


def log_in(srv, id, source):
    p = y.Peer.login("127.0.0.1", srv.port, id, PW, source=source)
    srv.peers.append(p)
    p.round_trip()
    return p


def test_one_address_gets_a_limited_share_of_connections_and_others_still_log_in(ymsgd):
    for i in ("ann", "ben", "cal", "dan", "eve"):
        ymsgd.useradd(i, PW)
    ymsgd.start("--prelogin-per-address", "4", "--conns-per-address", "6")
    attacker = "127.0.0.3"
    held = [stalled(ymsgd, attacker) for _ in range(4)]
    assert closed_by_server(stalled(ymsgd, attacker), 5), "a fifth connection not logged in was kept"
    refused(ymsgd, attacker, 1)
    # another address logs in meanwhile; the attacker's own logins wait for a free place
    ann = log_in(ymsgd, "ann", "127.0.0.2")
    with pytest.raises((y.ConnectionClosed, ConnectionError)):
        y.Peer.login("127.0.0.1", ymsgd.port, "ben", PW, source=attacker)
    refused(ymsgd, attacker, 2)
    # logged-in connections count towards the address's total only
    for s in held[:2]:
        s.close()
    wait_count(ymsgd, f"close #\\d+ {attacker}:\\d+: closed by peer", 2)
    log_in(ymsgd, "ben", attacker)
    log_in(ymsgd, "cal", attacker)
    held.append(stalled(ymsgd, attacker))
    log_in(ymsgd, "dan", attacker)
    # six in all: the seventh is refused, though only three have not logged in
    assert not any(closed_by_server(s, 0.2) for s in held[2:])
    assert closed_by_server(stalled(ymsgd, attacker), 5)
    refused(ymsgd, attacker, 3)
    eve = log_in(ymsgd, "eve", "127.0.0.4")
    eve.send_im("ann", "through the crowd")
    assert ann.expect(y.SVC_MESSAGE).get(K.TEXT) == "through the crowd"


def limited(ymsgd, tmp_path, fds):
    wrapper = tmp_path / "ymsgd-limited"
    wrapper.write_text(f'#!/bin/sh\nexec prlimit --nofile={fds}:{fds} -- "{ymsgd.binary}" "$@"\n')
    wrapper.chmod(0o755)
    ymsgd.binary = wrapper


def test_when_descriptors_run_short_logins_that_never_finish_are_cut_short(ymsgd, tmp_path):
    limited(ymsgd, tmp_path, 64)
    for i in ("ann", "ben"):
        ymsgd.useradd(i, PW)
    # far longer than the test may take: only the shorter timeout closes them in time
    ymsgd.start("--login-timeout", "3600", "--busy-login-timeout", "1")
    ann = log_in(ymsgd, "ann", "127.0.0.2")
    # more than the descriptors allow, from addresses each within its own limits
    crowd = [stalled(ymsgd, f"127.0.2.{i % 8 + 1}", b"YMSG\x00\x0a") for i in range(60)]
    ymsgd.wait_log("descriptors run short")
    deadline = time.monotonic() + 30
    while sum(closed_by_server(s, 0.01) for s in crowd) < 60 - 32:     # down to half the descriptors
        assert time.monotonic() < deadline, "the crowd was not cut short"
    ymsgd.wait_log("login timeout")
    ben = log_in(ymsgd, "ben", "127.0.0.4")
    ben.send_im("ann", "past the crowd")
    assert ann.expect(y.SVC_MESSAGE).get(K.TEXT) == "past the crowd"


def vm_rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


@pytest.mark.skipif(sanitized_build(), reason="the sanitizer's allocator keeps what is freed")
@pytest.mark.parametrize("before", [b"", y.encode(y.SVC_VERIFY) * 3000],
                         ids=["half-sent-packet", "small-packets-then-half-sent"])
def test_the_memory_of_half_sent_packets_is_given_back_when_they_close(ymsgd, before):
    ymsgd.useradd("ann", PW)
    ymsgd.start()
    pid = ymsgd.proc.pid
    half = before + ping_of(PRELOGIN_PACKET)[:-1]
    ann = ymsgd.login("ann", PW)     # before the crowd, for a descriptor that select() takes
    base = vm_rss_kib(pid)
    crowd = [stalled(ymsgd, f"127.0.3.{i // 25 + 1}", half) for i in range(3000)]
    ann.round_trip()     # everything sent so far has been read
    held = vm_rss_kib(pid) - base
    assert held < 3000 * 3 * PRELOGIN_PACKET // 1024, f"{held} KiB for {len(crowd)} half-sent packets"
    for s in crowd:
        s.close()
    wait_count(ymsgd, r"close #\d+ 127\.0\.3\.", len(crowd), timeout=30)
    deadline = time.monotonic() + 10
    while (kept := vm_rss_kib(pid) - base) >= held / 2:
        assert time.monotonic() < deadline, f"{kept} KiB of {held} KiB kept after the connections closed"
        time.sleep(0.1)
