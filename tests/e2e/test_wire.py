# A whole two-peer session through ymsgd, decoded packet by packet by tshark's YMSG dissector.
import pytest

import wirecap
import ymsgpeer as y
from ymsgpeer import K

PW = "wire-pw"
WARNING = 0x00600000  # expert severities: chat 0x200000, note 0x400000, warn, error 0x800000


def tshark_view(value):
    # tshark shows each byte outside ASCII as one replacement character
    return "".join(c if ord(c) < 0x80 else "\ufffd" * len(c.encode("utf-8", "surrogateescape"))
                   for c in value)


def session(srv):
    alice = srv.login("alice", PW)
    bob = srv.login("bob", PW)
    alice.buddy_list()
    bob.buddy_list()
    alice.expect(y.SVC_LOGON, lambda p: "bob" in p.all(K.BUDDY))
    alice.set_away(99, "in a meeting — até já")
    assert bob.expect(y.SVC_ISAWAY).get(K.STATUS_TEXT) == "in a meeting — até já"
    alice.set_back()
    bob.expect(y.SVC_ISBACK)
    alice.typing("bob", True)
    assert bob.expect(y.SVC_NOTIFY).get(K.FLAG) == "1"
    alice.send_im("bob", "Привет, bob! 🙂")
    alice.typing("bob", False)
    assert bob.expect(y.SVC_MESSAGE).get(K.TEXT) == "Привет, bob! 🙂"
    bob.expect(y.SVC_NOTIFY, lambda p: p.get(K.FLAG) == "0")
    bob.send_im("alice", "x" * 3000)        # more than one TCP segment
    alice.expect(y.SVC_MESSAGE)
    alice.add_buddy("carol", "Work", "add me")
    assert alice.expect(y.SVC_ADDBUDDY).get(K.CODE) == "0"
    alice.remove_buddy("carol", "Work")
    alice.expect(y.SVC_REMBUDDY)
    alice.send(y.SVC_USERSTAT)
    alice.expect(y.SVC_LOGON)
    alice.buddy_list(refresh=True)
    alice.round_trip()
    alice.logoff()
    bob.expect(y.SVC_LOGOFF, lambda p: p.get(K.BUDDY) == "alice")
    bob.logoff()
    return [alice.packets, bob.packets]


def test_every_packet_of_a_session_decodes_in_tshark(server, tmp_path):
    if not wirecap.tshark():
        pytest.skip("tshark is not installed (apt-get install tshark)")
    for u in ("alice", "bob", "carol"):
        server.useradd(u, PW)
    server.buddy_add("alice", "Friends", "bob")
    server.buddy_add("bob", "Friends", "alice")
    written = wirecap.write_pcap(tmp_path / "session.pcap", session(server), server.port)

    frames = wirecap.decode(tmp_path / "session.pcap", [
        "frame.number", "ymsg.service", "ymsg.status", "ymsg.len",
        "ymsg.content-line.key", "ymsg.content-line.value",
        "_ws.malformed", "_ws.expert.severity", "_ws.expert.message"])
    bad = [f for f in frames if "_ws.malformed" in f
           or any(int(s) >= WARNING for s in f.get("_ws.expert.severity", []))]
    assert not bad, "tshark reports problems:\n" + "\n".join(map(str, bad))

    decoded = [(int(f["ymsg.service"][0]), int(f["ymsg.status"][0]), int(f["ymsg.len"][0]),
                f.get("ymsg.content-line.key", []), f.get("ymsg.content-line.value", []))
               for f in frames if "ymsg.service" in f]
    assert all(len(f["ymsg.service"]) == 1 for f in frames if "ymsg.service" in f)
    expected = [(rec.packet.service, rec.packet.status & 0xFFFFFFFF, len(rec.raw) - 20,
                 [k for k, _ in rec.packet.pairs], [tshark_view(v) for _, v in rec.packet.pairs])
                for rec in written]
    assert len(decoded) == len(expected)
    for i, (got, want) in enumerate(zip(decoded, expected)):
        assert got == want, f"packet {i}: {written[i].direction} {written[i].packet}"

    seen = {d[0] for d in decoded}
    for name in ("VERIFY", "AUTH", "AUTHRESP", "LIST", "LOGON", "ISAWAY", "ISBACK", "NOTIFY",
                 "MESSAGE", "ADDBUDDY", "REMBUDDY", "USERSTAT", "KEEPALIVE", "LOGOFF"):
        assert y.SVC[name] in seen, f"no {name} in the session"
