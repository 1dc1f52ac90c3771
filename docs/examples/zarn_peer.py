#!/usr/bin/env python3
"""A PC application for zarndrv in plain Python (standard library only).

It registers its own service (default "zarnuser", topic "vud", item
"txfile"), connects to the driver's service (default "zarndrv"), starts an
advise loop on "rxfile" and prints every terminal message that arrives,
with bytes spelled as the driver's log spells them: control bytes as <NN>
(two decimal digits), bytes from 0x7F as <NNN>, '<' as <60>. When the driver
connects back and starts its advise loop on "txfile", every line typed on
standard input is sent to it as advise data (<NN> in the line stands for
the byte of decimal value NN, e.g. "3<01>OK").
End of input ends the advise loop on "rxfile" and the conversations.

Usage: zarn_peer.py [--service NAME] [--server NAME]
The protocol is described in docs/dde-protocol.md.
"""

import argparse
import os
import re
import selectors
import socket
import stat
import struct
import sys
import time

CONNECT, ACK, NACK, ADVSTART, ADVSTOP, REQUEST, DATA, ADVDATA, POKE, EXECUTE, TERMINATE = range(1, 12)
CF_TEXT = 1
ACK_REQUIRED = 0x0008
MAX_FRAME = 65536


def namespace():
    """The namespace directory, checked as the library checks it."""
    path = os.environ.get("ZARN_DDE_DIR") or (
        os.path.join(os.environ["XDG_RUNTIME_DIR"], "zarn-dde") if os.environ.get("XDG_RUNTIME_DIR")
        else "/tmp/zarn-dde-%d" % os.geteuid())
    os.makedirs(path, mode=0o700, exist_ok=True)
    st = os.lstat(path)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid() or st.st_mode & 0o077:
        sys.exit("zarn_peer: the namespace %s must be our own directory with mode 0700" % path)
    return path


def encode(ftype, fid, name1=b"", name2=b"", data=b"", fmt=CF_TEXT, flags=0):
    body = (struct.pack("<BIHH", ftype, fid, fmt, flags)
            + struct.pack("<H", len(name1)) + name1
            + struct.pack("<H", len(name2)) + name2
            + struct.pack("<I", len(data)) + data)
    return struct.pack("<I", len(body)) + body


def decode(buf):
    """Returns (frame, rest) or (None, buf) while a frame is incomplete."""
    if len(buf) < 4:
        return None, buf
    (size,) = struct.unpack_from("<I", buf)
    if size > MAX_FRAME or size < 17:
        raise ValueError("bad frame size %d" % size)
    if len(buf) < 4 + size:
        return None, buf
    body, rest = buf[4:4 + size], buf[4 + size:]
    ftype, fid, fmt, flags = struct.unpack_from("<BIHH", body)
    at = 9
    names = []
    for _ in range(2):
        (n,) = struct.unpack_from("<H", body, at)
        names.append(body[at + 2:at + 2 + n])
        at += 2 + n
    (n,) = struct.unpack_from("<I", body, at)
    data = body[at + 4:at + 4 + n]
    if at + 4 + n != size:
        raise ValueError("inner lengths do not add up")
    return dict(type=ftype, id=fid, format=fmt, flags=flags, name1=names[0], name2=names[1], data=data), rest


def shown(c):
    if c == 0x3C:
        return "<60>"
    if 0x20 <= c < 0x7F:
        return chr(c)
    return ("<%02d>" if c < 0x20 else "<%03d>") % c


def visible(data):
    return "".join(shown(c) for c in data.split(b"\0", 1)[0])


def from_line(line):
    def byte(m):
        value = int(m.group(1))
        return bytes([value]) if value <= 255 else m.group(0)
    return re.sub(rb"<([0-9]{2,3})>", byte, line) + b"\0"


def peer_is_us(sock):
    pid, uid, gid = struct.unpack("3i", sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
    return uid == os.geteuid()


class Conn:
    def __init__(self, sock):
        self.sock, self.buf, self.next_id = sock, b"", 1

    def send(self, *args, **kw):
        self.sock.sendall(encode(*args, **kw))

    def request(self, ftype, **kw):
        fid, self.next_id = self.next_id, self.next_id + 1
        self.send(ftype, fid, **kw)
        return fid

    def read_frames(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            return None
        self.buf += chunk
        frames = []
        while True:
            frame, self.buf = decode(self.buf)
            if frame is None:
                return frames
            frames.append(frame)

    def wait_reply(self, fid, on_other):
        """Blocks for the reply to fid; other frames go to on_other."""
        while True:
            frames = self.read_frames()
            if frames is None:
                return None
            for f in frames:
                if f["type"] in (ACK, NACK, DATA) and f["id"] == fid:
                    return f
                on_other(f)


class Peer:
    def __init__(self, service, server):
        self.dir = namespace()
        self.service, self.server = service, server
        self.current = b"\0"
        self.conns = {}          # our service's connections: socket -> Conn
        self.loops = []          # those with an advise loop on txfile
        self.unanswered = 0
        self.sel = selectors.DefaultSelector()

    def listen(self):
        path = os.path.join(self.dir, self.service.lower())
        if os.path.exists(path):
            probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                probe.connect(path)
                sys.exit("zarn_peer: %s is already served by a running program" % self.service)
            except ConnectionRefusedError:
                os.unlink(path)          # left behind by a program that died
            finally:
                probe.close()
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(8)
        self.sel.register(self.listener, selectors.EVENT_READ, self.on_accept)

    def watch(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(os.path.join(self.dir, self.server.lower()))
        if not peer_is_us(sock):
            sys.exit("zarn_peer: the server runs as another user")
        self.client = Conn(sock)
        fid = self.client.request(CONNECT, name1=self.server.encode(), name2=b"vud", fmt=0)
        if (self.client.wait_reply(fid, self.on_server_frame) or {}).get("type") != ACK:
            sys.exit("zarn_peer: %s refused the conversation" % self.server)
        self.sel.register(sock, selectors.EVENT_READ, self.on_client_readable)
        # The driver connects back while it handles this ADVSTART, so keep
        # accepting while we wait for its answer.
        fid = self.client.request(ADVSTART, name1=b"rxfile", flags=ACK_REQUIRED)
        self.pending_advstart = fid
        print("zarn_peer: asked %s to advise rxfile" % self.server, file=sys.stderr, flush=True)

    # The driver's side of things: frames on our own conversation to it.
    def on_server_frame(self, f):
        if f["type"] == ADVDATA:
            print(visible(f["data"]), flush=True)
            self.client.send(ACK, f["id"], name1=f["name1"], fmt=f["format"])
        elif f["type"] in (ACK, NACK) and f["id"] == getattr(self, "pending_advstart", None):
            self.pending_advstart = None
            if f["type"] == ACK:
                print("zarn_peer: watching %s/vud/rxfile" % self.server, file=sys.stderr, flush=True)
            else:
                sys.exit("zarn_peer: %s refused the advise loop on rxfile" % self.server)
        elif f["type"] in (ACK, NACK) and f["id"] == getattr(self, "pending_stop", None):
            self.pending_stop = None
        elif f["type"] == TERMINATE:
            sys.exit("zarn_peer: %s has disconnected" % self.server)

    def on_client_readable(self, sock):
        frames = self.client.read_frames()
        if frames is None:
            sys.exit("zarn_peer: %s has disconnected" % self.server)
        for f in frames:
            self.on_server_frame(f)

    # Our own service: the driver connects back and watches txfile.
    def on_accept(self, listener):
        sock, _ = listener.accept()
        if not peer_is_us(sock):
            sock.close()
            return
        self.conns[sock] = Conn(sock)
        self.sel.register(sock, selectors.EVENT_READ, self.on_served_readable)

    def on_served_readable(self, sock):
        try:
            frames = self.conns[sock].read_frames()
        except ValueError:
            frames = None                # a malformed frame ends the connection
        for f in frames or []:
            if sock in self.conns:
                self.on_served_frame(sock, f)
        if frames is None and sock in self.conns:
            self.drop(sock)

    def on_served_frame(self, sock, f):
        c, t = self.conns[sock], f["type"]
        reply = lambda rtype, data=b"": c.send(rtype, f["id"], name1=f["name1"], fmt=f["format"], data=data)
        ours = f["format"] == CF_TEXT and f["name1"].lower() == b"txfile"
        if t == CONNECT:
            ok = f["name1"].lower() == self.service.lower().encode() and f["name2"].lower() == b"vud"
            reply(ACK if ok else NACK)
            if not ok:
                self.drop(sock)
        elif t == ADVSTART:
            if ours and sock not in self.loops:
                self.loops.append(sock)
                print("zarn_peer: %s watches txfile" % self.server, file=sys.stderr, flush=True)
            reply(ACK if ours else NACK)
        elif t == ADVSTOP:
            if sock in self.loops:
                self.loops.remove(sock)
            reply(ACK)
        elif t == REQUEST:
            reply(DATA, self.current) if ours else reply(NACK)
        elif t in (POKE, EXECUTE):
            reply(NACK)
        elif t in (ACK, NACK):
            self.unanswered -= 1         # the answer to our advise data
        elif t == TERMINATE:
            self.drop(sock)

    def drop(self, sock):
        if sock in self.loops:
            self.loops.remove(sock)
        del self.conns[sock]
        self.sel.unregister(sock)
        sock.close()

    def on_stdin(self, stdin):
        line = stdin.buffer.readline()
        if not line:
            self.goodbye()
            sys.exit(0)
        self.current = from_line(line.rstrip(b"\r\n"))
        for sock in self.loops:
            self.conns[sock].request(ADVDATA, name1=b"txfile", data=self.current)
            self.unanswered += 1

    def goodbye(self):
        # The driver answers our ADVSTOP only after it has ended its own
        # advise loop on txfile, which we must answer meanwhile: keep
        # serving everything while waiting.
        self.sel.unregister(sys.stdin)
        self.pending_stop = self.client.request(ADVSTOP, name1=b"rxfile")
        deadline = time.monotonic() + 10
        while self.pending_stop is not None and time.monotonic() < deadline:
            for key, _ in self.sel.select(timeout=0.5):
                key.data(key.fileobj)
        self.client.send(TERMINATE, 0, fmt=0)
        self.client.sock.close()
        for sock in list(self.conns):
            self.conns[sock].send(TERMINATE, 0, fmt=0)
            self.drop(sock)
        os.unlink(os.path.join(self.dir, self.service.lower()))

    def run(self):
        self.listen()
        self.watch()
        self.sel.register(sys.stdin, selectors.EVENT_READ, self.on_stdin)
        while True:
            for key, _ in self.sel.select():
                key.data(key.fileobj)


def main():
    ap = argparse.ArgumentParser(description="A PC application for zarndrv over its DDE exchange.")
    ap.add_argument("--service", default="zarnuser", help="our own service name (default zarnuser)")
    ap.add_argument("--server", default="zarndrv", help="the driver's service name (default zarndrv)")
    args = ap.parse_args()
    Peer(args.service, args.server).run()


if __name__ == "__main__":
    main()
