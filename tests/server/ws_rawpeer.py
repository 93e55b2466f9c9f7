"""Raw WebSocket peer for the server tests: speaks the protocol byte by byte, so it can
send what a well-behaved client library never sends.

    ws_rawpeer.py PORT CASE

Prints one line "RESULT <text>" describing what the server did, and exits 0; exit 2 for
an unknown case. Talks to 127.0.0.1 only and gives up after a few seconds.

Cases
  fragmented      an "mktext" message in three frames; answers the greeting's Kind and
                  "open" when the connection is still open after a ping
  badutf8         a text frame that is not UTF-8; answers the close code
  bighandshake    garbage in place of the opening handshake; answers "closed" when the
                  server drops the connection
  fragmentedbig   a message whose frames together pass the server's cap (2000 bytes in
                  the test); answers the close code
"""
import base64
import json
import os
import socket
import struct
import sys

TIMEOUT = 5.0


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(
        (
            "GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)
        ).encode()
    )
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("no handshake answer")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    if b" 101 " not in head.split(b"\r\n")[0]:
        raise RuntimeError("handshake refused: %r" % head[:80])
    return s, rest


def frame(opcode, payload, fin=True, mask=True):
    b0 = (0x80 if fin else 0) | opcode
    n = len(payload)
    m = 0x80 if mask else 0
    if n < 126:
        head = struct.pack("!BB", b0, m | n)
    elif n < 65536:
        head = struct.pack("!BBH", b0, m | 126, n)
    else:
        head = struct.pack("!BBQ", b0, m | 127, n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(c ^ key[i % 4] for i, c in enumerate(payload))


class Reader:
    def __init__(self, sock, pending):
        self.s = sock
        self.buf = pending

    def need(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def next(self):
        b0, b1 = self.need(2)
        n = b1 & 0x7F
        if n == 126:
            (n,) = struct.unpack("!H", self.need(2))
        elif n == 127:
            (n,) = struct.unpack("!Q", self.need(8))
        return b0 & 0x0F, self.need(n)


def close_code(reader):
    """Reads until a close frame; its code, or 'eof' when the connection just ends."""
    try:
        while True:
            op, payload = reader.next()
            if op == 8:
                return str(struct.unpack("!H", payload[:2])[0]) if len(payload) >= 2 else "none"
    except (EOFError, ConnectionResetError):
        return "eof"
    except socket.timeout:
        return "timeout"


def greeting(reader):
    op, payload = reader.next()
    return json.loads(payload.decode())["Kind"] if op == 1 else "opcode %d" % op


def text_of(kind, data):
    return json.dumps({"Kind": kind, "DataString": data}).encode()


def main():
    port, case = int(sys.argv[1]), sys.argv[2]
    if case == "bighandshake":
        s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        try:
            s.sendall(b"\x16\x03\x01 not an HTTP request at all\r\n\r\n" + os.urandom(64))
            closed = s.recv(4096) == b""
        except ConnectionResetError:
            closed = True
        except socket.timeout:
            closed = False
        print("RESULT " + ("closed" if closed else "left open"))
        return 0

    s, pending = connect(port)
    r = Reader(s, pending)
    g = greeting(r)
    if case == "fragmented":
        whole = text_of("mktext", "in three pieces")
        a, b, c = whole[:10], whole[10:20], whole[20:]
        s.sendall(frame(1, a, fin=False) + frame(0, b, fin=False) + frame(0, c, fin=True))
        s.sendall(frame(9, b"ping?"))
        op, payload = r.next()
        state = "open" if op == 10 and payload == b"ping?" else "opcode %d" % op
        print("RESULT %s %s" % (g, state))
    elif case == "badutf8":
        s.sendall(frame(1, b'{"Kind":"mktext","DataString":"\xff\xfe"}'))
        print("RESULT " + close_code(r))
    elif case == "fragmentedbig":
        piece = b"x" * 900
        s.sendall(frame(1, piece, fin=False) + frame(0, piece, fin=False) + frame(0, piece, fin=True))
        print("RESULT " + close_code(r))
    else:
        return 2
    s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
