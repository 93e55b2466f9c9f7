#!/usr/bin/python3
"""Fake log server for tests: a ZeroMQ ROUTER socket that speaks the log protocol.

Run with /usr/bin/python3 (it needs Debian's python3-zmq):

    fakelogserver.py [--bind tcp://127.0.0.1:0 | --port N] [--text]

--port N binds tcp://127.0.0.1:N (the program reports to port 7337 of its log host).

With --text it is a viewer for a person: one line per record on stdout,

    21:40:01.123 Error    TestServer [tLogCFG] Logger settings not loaded = ...

(the record's time, the level, the program, the logger's class and the text, its line
breaks shown as " | "; data of a record follows as " {data: ...}"); stdin is not read, and
Ctrl+C ends it.

Without --text its own protocol is JSON, one object per line, for the tests.

On stdout it writes events:
  {"event": "listening", "endpoint": "tcp://127.0.0.1:40123", "port": 40123}
      first line, once the socket is bound (port 0 picks a free port)
  {"event": "message", "identity": "<hex>", "frames": 5, "frame_sizes": [...],
   "command": 5, "service": "...", "checksum_ok": true, "record_hex": "...",
   "tags": [[tag, wiretype], ...], "record": {...}, "payload": {...}}
      one per message received from a client with a correct checksum; "record" holds
      the TxLogMessageProtocol fields by name (MessageText, Level, ProcessId, ThreadId,
      AppName, TimeStamp, DataFormat, LogClass, ClientID; Data_hex and
      MessageData_hex only when the field is on the wire); "payload" is the Data
      decoded by DataFormat: "text" for 1, -5, -6 (UTF-8) and 3, -4 (zlib then UTF-8),
      "watches" for -3, "entries" and "allocated" for -2
  {"event": "bad_message", "identity": "<hex>", "reason": "...", "frames": n}
      a message whose checksum or framing is wrong
  {"event": "sent", "op": "..."} / {"event": "error", "message": "..."}
      the outcome of each stdin request

On stdin it takes requests (sent to the client that last sent a message, or to
"identity" given as hex):
  {"op": "command", "cmd": -6, "args_hex": "", "service": "svc", "framing": 4}
      a TxLogCommandProtocol record (cmd, and args when not empty)
  {"op": "ovi", "text": "init", "service": "svc"}    command -4 with zlib(text) as args
  {"op": "raw", "frames_hex": ["", "04", ...], "checksum": "good" | "bad" | "none"}
      any frames after the routing identity; a checksum frame is appended unless "none"
  {"op": "big", "size": 70000000}  a log command whose record frame has that many bytes
      (with a zero checksum frame)
  {"op": "ready", "id": "name"}   {"op": "heartbeat"}   {"op": "disconnect"}
  {"op": "quit"}                  (end of stdin also quits)

Everything on the wire is encoded and decoded here independently of the C++ code.
"""

import argparse
import json
import os
import struct
import sys
import time
import zlib

import zmq

M = 0x5BD1E995
MASK = 0xFFFFFFFF


def murmur2a(data: bytes) -> int:
    def mix(h, k):
        k = (k * M) & MASK
        k ^= k >> 24
        k = (k * M) & MASK
        h = (h * M) & MASK
        return h ^ k

    h = 0
    n = len(data)
    whole = n - n % 4
    for i in range(0, whole, 4):
        h = mix(h, struct.unpack_from("<I", data, i)[0])
    t = 0
    for j, b in enumerate(data[whole:]):
        t |= b << (8 * j)
    h = mix(h, t)
    h = mix(h, n & MASK)
    h ^= h >> 13
    h = (h * M) & MASK
    h ^= h >> 15
    return h


def checksum_frame(frames) -> bytes:
    return struct.pack("<I", murmur2a(b"".join(frames)))


# ---- protocol buffers ------------------------------------------------------------

class Truncated(Exception):
    pass


def read_varint(buf, pos):
    value, shift = 0, 0
    while True:
        if pos >= len(buf):
            raise Truncated("varint")
        b = buf[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        if not b & 0x80:
            return value, pos
        shift += 7
        if shift > 63:
            raise Truncated("varint too long")


def fields(buf):
    """Yields (tag, wiretype, value) in wire order; value is int or bytes."""
    pos = 0
    while pos < len(buf):
        key, pos = read_varint(buf, pos)
        tag, wt = key >> 3, key & 7
        if wt == 0:
            v, pos = read_varint(buf, pos)
        elif wt == 1:
            if pos + 8 > len(buf):
                raise Truncated("fixed64")
            v = buf[pos:pos + 8]
            pos += 8
        elif wt == 2:
            n, pos = read_varint(buf, pos)
            if pos + n > len(buf):
                raise Truncated("bytes")
            v = buf[pos:pos + n]
            pos += n
        elif wt == 5:
            if pos + 4 > len(buf):
                raise Truncated("fixed32")
            v = buf[pos:pos + 4]
            pos += 4
        else:
            raise Truncated("wire type %d" % wt)
        yield tag, wt, v


def unzigzag(n):
    return (n >> 1) ^ -(n & 1)


def signed32(n):
    n &= MASK
    return n - (1 << 32) if n & 0x80000000 else n


def varint_bytes(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def zigzag32(n):
    return ((n << 1) ^ (n >> 31)) & MASK


def encode_command(cmd, args: bytes) -> bytes:
    out = bytes([0x08]) + varint_bytes(zigzag32(cmd))
    if args:
        out += bytes([0x12]) + varint_bytes(len(args)) + args
    return out


MESSAGE_FIELDS = {
    1: ("MessageText", "string"), 2: ("Level", "sint32"), 3: ("ProcessId", "fixed32"),
    4: ("ThreadId", "fixed32"), 5: ("AppName", "string"), 6: ("TimeStamp", "double"),
    7: ("DataFormat", "sint32"), 8: ("Data", "bytes"), 9: ("LogClass", "string"),
    10: ("ClientID", "double"), 11: ("MessageData", "bytes"),
}


def decode_message(buf):
    rec, tags, raw = {}, [], {}
    for tag, wt, v in fields(buf):
        tags.append([tag, wt])
        if tag not in MESSAGE_FIELDS:
            continue
        name, kind = MESSAGE_FIELDS[tag]
        if kind == "string":
            rec[name] = bytes(v).decode("utf-8", "replace")
        elif kind == "sint32":
            rec[name] = signed32(unzigzag(v))
        elif kind == "fixed32":
            rec[name] = struct.unpack("<I", v)[0]
        elif kind == "double":
            rec[name] = struct.unpack("<d", v)[0]
        else:
            raw[name] = bytes(v)
            rec[name + "_hex"] = bytes(v).hex()
    return rec, tags, raw


def decode_watches(buf):
    out = []
    for tag, _, v in fields(buf):
        if tag != 1:
            continue
        w = {"Name": "", "Value": "", "ValueAlign": 0}
        for t2, _, v2 in fields(v):
            if t2 == 1:
                w["Name"] = bytes(v2).decode("utf-8", "replace")
            elif t2 == 2:
                w["Value"] = bytes(v2).decode("utf-8", "replace")
            elif t2 == 3:
                w["ValueAlign"] = v2
        out.append(w)
    return out


def decode_memory(buf):
    entries, allocated, tags = [], None, []
    for tag, _, v in fields(buf):
        tags.append(tag)
        if tag == 1:
            e = {"ClassName": "", "ClassHandle": 0, "InstanceCount": 0, "Instances": []}
            for t2, _, v2 in fields(v):
                if t2 == 1:
                    e["ClassName"] = bytes(v2).decode("utf-8", "replace")
                elif t2 == 2:
                    e["ClassHandle"] = v2
                elif t2 == 3:
                    e["InstanceCount"] = signed32(unzigzag(v2))
                elif t2 == 4:
                    cap = ""
                    for t3, _, v3 in fields(v2):
                        if t3 == 1:
                            cap = bytes(v3).decode("utf-8", "replace")
                    e["Instances"].append(cap)
            entries.append(e)
        elif tag == 2:
            allocated = unzigzag(v)
    return {"entries": entries, "allocated": allocated, "tags": tags}


def decode_payload(fmt, data: bytes):
    try:
        if fmt in (1, -5, -6):
            return {"text": data.decode("utf-8", "replace")}
        if fmt in (3, -4):
            return {"text": zlib.decompress(data).decode("utf-8", "replace") if data else ""}
        if fmt == -3:
            return {"watches": decode_watches(data)}
        if fmt == -2:
            return decode_memory(data)
    except Exception as e:  # report, never stop
        return {"error": str(e)}
    return {}


# ---- server ----------------------------------------------------------------------

def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def handle_incoming(parts):
    identity, frames = parts[0], parts[1:]
    base = {"identity": identity.hex(), "frames": len(frames),
            "frame_sizes": [len(f) for f in frames]}
    if not frames or len(frames[-1]) != 4:
        emit(dict(base, event="bad_message", reason="no checksum frame"))
        return identity
    if checksum_frame(frames[:-1]) != frames[-1]:
        emit(dict(base, event="bad_message", reason="checksum differs"))
        return identity
    body = frames[:-1]
    if len(body) < 2 or len(body[1]) != 1:
        emit(dict(base, event="bad_message", reason="framing"))
        return identity
    msg = dict(base, event="message", checksum_ok=True, command=body[1][0],
               delimiter_len=len(body[0]))
    if len(body) >= 3:
        msg["service"] = body[2].decode("utf-8", "replace")
    if len(body) >= 4:
        msg["record_hex"] = body[3].hex()
        try:
            rec, tags, raw = decode_message(body[3])
            msg["record"], msg["tags"] = rec, tags
            msg["payload"] = decode_payload(rec.get("DataFormat", 0), raw.get("Data", b""))
        except Truncated as e:
            msg["decode_error"] = str(e)
    emit(msg)
    return identity


def handle_request(sock, req, last_identity):
    op = req.get("op")
    ident = bytes.fromhex(req["identity"]) if "identity" in req else last_identity
    if op == "quit":
        return False
    if ident is None:
        emit({"event": "error", "op": op, "message": "no client yet"})
        return True
    framing = bytes([req.get("framing", 4)])
    if op in ("command", "ovi"):
        if op == "ovi":
            cmd, args = -4, zlib.compress(req.get("text", "").encode("utf-8"))
        else:
            cmd, args = req["cmd"], bytes.fromhex(req.get("args_hex", ""))
        body = [b"", framing, req.get("service", "").encode("utf-8"), encode_command(cmd, args)]
        frames = body + [checksum_frame(body)]
    elif op == "raw":
        body = [bytes.fromhex(h) for h in req.get("frames_hex", [])]
        mode = req.get("checksum", "good")
        frames = list(body)
        if mode == "good":
            frames.append(checksum_frame(body))
        elif mode == "bad":
            good = checksum_frame(body)
            frames.append(bytes([good[0] ^ 0xFF]) + good[1:])
    elif op == "big":
        # meant to exceed the client's size limit: the checksum is not worth computing
        frames = [b"", framing, b"big", bytes(int(req["size"])), bytes(4)]
    elif op == "ready":
        body = [b"", bytes([1]), req.get("id", "").encode("utf-8")]
        frames = body + [checksum_frame(body)]
    elif op == "heartbeat":
        body = [b"", bytes([2])]
        frames = body + [checksum_frame(body)]
    elif op == "disconnect":
        body = [b"", bytes([3])]
        frames = body + [checksum_frame(body)]
    else:
        emit({"event": "error", "op": op, "message": "unknown op"})
        return True
    sock.send_multipart([ident] + frames)
    emit({"event": "sent", "op": op})
    return True


LEVELS = {0: "Info", 1: "FYI", 2: "Warning", 3: "Error"}


def one_line(text):
    return text.replace("\r\n", " | ").replace("\n", " | ").replace("\r", " | ")


def clock_text(days=None):
    """HH:MM:SS.mmm of a record's time stamp (days since 1899-12-30, the sender's local
    time), or of now."""
    if days is None:
        now = time.time()
        return time.strftime("%H:%M:%S", time.localtime(now)) + ".%03d" % (int(now * 1000) % 1000)
    ms = int(round((days % 1) * 86400000))
    return "%02d:%02d:%02d.%03d" % (ms // 3600000 % 24, ms // 60000 % 60, ms // 1000 % 60, ms % 1000)


def record_line(ev):
    """The --text line of an event; None for one that is not shown."""
    stamp = clock_text(ev.get("record", {}).get("TimeStamp"))
    if ev.get("event") == "bad_message":
        return f"{stamp} bad message ({ev.get('reason')})"
    if ev.get("event") != "message" or "record" not in ev:
        return None
    rec = ev["record"]
    level = rec.get("Level", 0)
    line = f"{stamp} {LEVELS.get(level, str(level)):8} {rec.get('AppName', '')}"
    if rec.get("LogClass"):
        line += f" [{rec['LogClass']}]"
    line += " " + one_line(rec.get("MessageText", ""))
    data = ev.get("payload", {}).get("text")
    if data:
        line += " {data: " + one_line(data) + "}"
    return line


def main():
    global emit
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    where = ap.add_mutually_exclusive_group()
    where.add_argument("--bind", default="tcp://127.0.0.1:0", help="ZeroMQ endpoint to bind")
    where.add_argument("--port", type=int, help="bind tcp://127.0.0.1:PORT")
    ap.add_argument("--text", action="store_true", help="one line per record, for a person")
    opts = ap.parse_args()
    bind = f"tcp://127.0.0.1:{opts.port}" if opts.port is not None else opts.bind

    ctx = zmq.Context()
    sock = ctx.socket(zmq.ROUTER)
    sock.setsockopt(zmq.LINGER, 0)
    sock.setsockopt(zmq.RCVHWM, 0)
    try:
        sock.bind(bind)
    except zmq.ZMQError as e:
        sys.exit(f"fakelogserver: cannot bind {bind}: {e}")
    endpoint = sock.getsockopt_string(zmq.LAST_ENDPOINT)
    if opts.text:
        print(f"listening on {endpoint}; one line per record (Ctrl+C ends)", flush=True)

        def emit(obj):
            line = record_line(obj)
            if line is not None:
                sys.stdout.write(line + "\n")
                sys.stdout.flush()
    else:
        emit({"event": "listening", "endpoint": endpoint, "port": int(endpoint.rsplit(":", 1)[1])})

    poller = zmq.Poller()
    poller.register(sock, zmq.POLLIN)
    stdin_fd = None if opts.text else sys.stdin.fileno()
    if stdin_fd is not None:
        poller.register(stdin_fd, zmq.POLLIN)
    pending = b""
    last_identity = None
    running = True
    while running:
        for what, _ in poller.poll(1000):
            if what is sock:
                while True:
                    try:
                        parts = sock.recv_multipart(zmq.NOBLOCK)
                    except zmq.Again:
                        break
                    last_identity = handle_incoming(parts)
            elif stdin_fd is not None and what == stdin_fd:
                chunk = os.read(stdin_fd, 65536)
                if not chunk:
                    running = False
                    break
                pending += chunk
                while b"\n" in pending and running:
                    line, pending = pending.split(b"\n", 1)
                    if not line.strip():
                        continue
                    try:
                        running = handle_request(sock, json.loads(line), last_identity)
                    except Exception as e:  # a bad request is reported, not fatal
                        emit({"event": "error", "message": str(e)})
    sock.close(0)
    ctx.term()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
