# The Python peer checked on its own: auth vectors, framing, buffering of packets.
import pytest

import ymsgpeer as y
from ymsgpeer import K

# (id, challenge, sv, resp6, resp96), all with the password 123456.
VECTORS = [
    ("t1e", "WC1N_zGuT1qvSoVCaLLD7g--", 3, "vBDv6KumvqiYmbFlPH14kg--", "Uxy3II4zcU5n.yRNrPr_.w--"),
    ("t2e", "CxiI8xaYQZm2yoqexBV9Rw--", 0, "44TCkBMds23jCXKBEkjf5A--", "sy79BuDtnzNqvPbiq_pu7A--"),
    ("t1l", "fyZmvji4Tp2n7loYdW3_zQ--", 1, "BgU9sXu2qzxqqbvGzUOBxw--", "E6nSegBArn2h30yYxJQwSA--"),
    ("t1e", "sslcVV9kSVGMxH72btFbkQ--", 2, "1B4R.OZAKsKGQeUzqcgu5Q--", "KIwvHwwJTcHgUkl1fGNXMw--"),
    ("t1y", "QoSkHSaDTo2BSlzK6d.LoQ--", 3, "dj5hGsWlo5QaS9IkrCI72A--", "UeeCW_GYy5mMJCnidmIUjg--"),
    ("t2y", "7He_HOH5RCGvsZ2Lysm6ug--", 4, "l_cim8bQq3vNTeETBT4wGg--", "PsA1Ad71Ufc3MhUdYgEXGA--"),
]


@pytest.mark.parametrize("user,challenge,sv,resp6,resp96", VECTORS)
def test_auth_responses(user, challenge, sv, resp6, resp96):
    assert y.auth_order(challenge)[0] == sv
    assert y.auth_responses(user, "123456", challenge) == (resp6, resp96)


@pytest.mark.parametrize("md5crypt", [y.md5crypt, y.md5crypt_openssl])
def test_password_hashes(md5crypt):
    assert y.hash_p("123456") == "4QrcOUm6Wau.VuBX8g.IPg--"
    assert md5crypt("123456") == "$1$_2S43d5f$Jf0REhT8mdJvh5P9NFUo.1"
    assert y.hash_c("123456") == "JP.rv.tuSWWypzxwBJO_XA--"


@pytest.mark.parametrize("data,text", [
    (b"", ""), (b"\xfb", ".w--"), (b"\xff\xff", "__8-"), (b"\x00" * 16, "A" * 22 + "--"),
])
def test_y64(data, text):
    assert y.y64(data) == text


def test_round_trip_keeps_repeated_keys_in_order_and_any_bytes():
    # keys as decoding gives them back: their decimal text
    pairs = [("7", "alice"), ("10", "0"), ("7", "bob"), ("10", "2"), ("14", "Łódź \udcff")]
    raw = y.encode(y.SVC_LOGON, -1, 0x1234, pairs)
    assert raw[:4] == b"YMSG" and raw[12:16] == b"\xff\xff\xff\xff"
    d = y.Decoder()
    # one byte at a time: nothing is decoded before the whole packet is there
    for b in raw[:-1]:
        d.feed(bytes([b]))
        assert d.next() is None
    d.feed(raw[-1:])
    p = d.next()
    assert (p.service, p.status, p.session, p.pairs) == (y.SVC_LOGON, -1, 0x1234, pairs)
    assert p.all(K.BUDDY) == ["alice", "bob"] and p.get(99) is None  # 99: a key not in the packet
    assert p.groups(K.BUDDY) == [{"7": "alice", "10": "0"}, {"7": "bob", "10": "2", "14": "Łódź \udcff"}]


def test_byte_swapped_version_is_accepted():
    raw = bytearray(y.encode(y.SVC_PING, 0, 0, [(K.PING_INTERVAL, 60)]))
    raw[4:6] = b"\x0a\x00"
    d = y.Decoder()
    d.feed(bytes(raw))
    assert d.next().version == 0x0A00


@pytest.mark.parametrize("raw", [
    b"YMSH" + bytes(16),
    b"HTTP/1.1 200 OK\r\n\r\n",
    b"YMSG" + bytes(4) + b"\x00\x03" + bytes(10) + b"1\xc0\x80",          # odd field count
    b"YMSG" + bytes(4) + b"\x00\x04" + bytes(10) + b"1\xc0\x80a",         # no last separator
    b"YMSG" + bytes(4) + b"\x00\x06" + bytes(10) + b"x\xc0\x80a\xc0\x80",  # key not a number
])
def test_malformed_input_is_a_protocol_error(raw):
    d = y.Decoder()
    d.feed(raw)
    with pytest.raises(y.ProtocolError):
        d.next()


def test_login_against_a_scripted_server_and_buffered_packets():
    """The peer's side of a login, played against a scripted server that sends its whole
    part first; also checks that packets skipped by expect() are kept for later."""
    with y.ScriptedServer() as srv:
        peer = y.Peer(srv.host, srv.port)
        conn = srv.accept()
        conn.send(y.SVC_VERIFY, 1)
        conn.send(y.SVC_AUTH, 1, [(K.ID, "t1e"), (K.CHALLENGE, VECTORS[0][1])], session=0x77)
        conn.send(y.SVC_PING, 0, [(K.PING_INTERVAL, 60)], session=0x77)
        conn.send(y.SVC_LIST, 5, [(K.BUDDY_LIST, "Friends:al")], session=0x77)
        conn.send(y.SVC_LIST, 0, [(K.BUDDY_LIST, "ice,bob\nWork:carol\n"),
                                  (K.IGNORE_LIST, "x,y")], session=0x77)
        assert peer.authenticate("t1e", "123456") == (0, None)
        assert conn.expect(y.SVC_VERIFY).pairs == []
        assert conn.expect(y.SVC_AUTH).pairs == [(str(K.ID), "t1e")]
        resp = conn.expect(y.SVC_AUTHRESP)
        assert (resp.get(K.RESPONSE6), resp.get(K.RESPONSE96), resp.session) == (*VECTORS[0][3:], 0x77)
        assert peer.buddy_list() == {"Friends": ["alice", "bob"], "Work": ["carol"]}
        assert peer.ignored == ["x", "y"]
        assert peer.expect(y.SVC_PING).get(K.PING_INTERVAL) == "60"
        conn.close()
        with pytest.raises(y.ConnectionClosed):
            peer.expect(y.SVC_MESSAGE, timeout=2)
        assert [r.direction for r in peer.packets[:2]] == ["out", "in"]
        peer.close()


def test_refused_login_gives_the_code():
    with y.ScriptedServer() as srv:
        peer = y.Peer(srv.host, srv.port)
        conn = srv.accept()
        conn.send(y.SVC_VERIFY, 1)
        conn.send(y.SVC_AUTH, 1, [(K.ID, "t1e"), (K.CHALLENGE, VECTORS[0][1])], session=5)
        conn.send(y.SVC_AUTHRESP, -1, [(K.CODE, 14), (K.URL, "http://example.invalid/")], session=5)
        assert peer.authenticate("t1e", "wrong") == (14, "http://example.invalid/")
        peer.close()
