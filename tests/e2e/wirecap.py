# Writes recorded peer traffic as a pcap of synthetic TCP streams and decodes it with tshark.
import json
import shutil
import struct
import subprocess

MSS = 1460


def _checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


class _Stream:
    """One TCP connection between a client port and the server port, seq numbers kept."""

    def __init__(self, client_ip, client_port, server_ip, server_port):
        self.ends = {"out": (client_ip, client_port, server_ip, server_port),
                     "in": (server_ip, server_port, client_ip, client_port)}
        self.seq = {"out": 1000, "in": 5000}

    def segment(self, direction, flags, payload=b""):
        src, sport, dst, dport = self.ends[direction]
        other = "in" if direction == "out" else "out"
        seq, ack = self.seq[direction], self.seq[other]
        tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, ack if flags & 0x10 else 0,
                          5 << 4, flags, 65535, 0, 0)
        pseudo = src + dst + struct.pack("!BBH", 0, 6, len(tcp) + len(payload))
        csum = _checksum(pseudo + tcp + payload)
        tcp = tcp[:16] + struct.pack("!H", csum) + tcp[18:]
        total = 20 + len(tcp) + len(payload)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 0, 0x4000, 64, 6, 0, src, dst)
        ip = ip[:10] + struct.pack("!H", _checksum(ip)) + ip[12:]
        self.seq[direction] += len(payload) + (1 if flags & 0x03 else 0)  # SYN, FIN count
        return b"\x02\0\0\0\0\x02" + b"\x02\0\0\0\0\x01" + b"\x08\x00" + ip + tcp + payload


def write_pcap(path, connections, server_port):
    """connections: one list of ymsgpeer.Record per client connection.

    Every connection becomes its own TCP stream (handshake, data, close) from
    127.0.1.N; the records of all of them are written in the order they were seen,
    each in segments of its own. Returns the records in the order written.
    """
    frames = []
    streams = []
    server_ip = bytes([127, 0, 0, 1])
    for n, records in enumerate(connections):
        st = _Stream(bytes([127, 0, 1, n + 1]), 40000 + n, server_ip, server_port)
        streams.append(st)
        t0 = records[0].time if records else 0
        frames += [(t0 - 3e-6, n, "out", 0x02), (t0 - 2e-6, n, "in", 0x12),
                   (t0 - 1e-6, n, "out", 0x10)]
        for r in records:
            frames.append((r.time, n, r.direction, r))
        t1 = records[-1].time if records else 0
        frames += [(t1 + 1e-6, n, "out", 0x11), (t1 + 2e-6, n, "in", 0x11),
                   (t1 + 3e-6, n, "out", 0x10)]
    frames.sort(key=lambda f: f[0])
    written = []
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
        for t, n, direction, what in frames:
            if isinstance(what, int):
                chunks = [(what, b"")]
            else:
                written.append(what)
                chunks = [(0x18, what.raw[i:i + MSS]) for i in range(0, len(what.raw), MSS)]
            for flags, payload in chunks:
                frame = streams[n].segment(direction, flags, payload)
                sec = int(t)
                f.write(struct.pack("<IIII", sec, int((t - sec) * 1e6), len(frame), len(frame)))
                f.write(frame)
    return written


def tshark():
    return shutil.which("tshark")


def decode(path, fields, display_filter=None):
    """tshark's view of each frame: {field: [values]}, fields it did not see left out.

    The YMSG dissector is a heuristic one, on by default: tshark refuses
    `-d tcp.port==N,ymsg`, and needs no such hint. JSON keeps values that hold
    newlines or separators intact.
    """
    cmd = [tshark(), "-n", "-r", str(path), "-T", "json"]
    if display_filter:
        cmd += ["-Y", display_filter]
    for fld in fields:
        cmd += ["-e", fld]
    res = subprocess.run(cmd, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                         timeout=120)
    if res.returncode != 0:
        raise RuntimeError(f"{cmd} exited {res.returncode}: {res.stderr}")
    return [frame["_source"]["layers"] for frame in json.loads(res.stdout)]
