#!/usr/bin/python3
"""Whole-program run of the built server on its fixed ports (REST 2002, WebSocket 5420,
log server 7337), driven from outside:

  1. --help lists the settings and ends with 0;
  2. with a fake log server on 7337 and settings at the ends of their ranges, the program logs in the order of its start-up
     (connection notice, the two timer records and the info text of the logger's Init,
     "hello", then the servers' records), its info text describes at least one screen
     with a size, it answers GetServerDir over HTTP, greets a WebSocket client with
     "mkGuid", and ends with exit code 0 on SIGTERM;
  3. with port 2002 already taken, the start-up fails: exit code 217 and nobody listens
     on 5420.

The test is skipped (exit 77) when one of the fixed ports is taken by something else."""

import asyncio
import json
import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import websockets

exe, fake = sys.argv[1], sys.argv[2]
ENV = dict(os.environ, QT_QPA_PLATFORM="offscreen", TS_LOG_HOST="127.0.0.1")
ARGS = [exe, "-platform", "offscreen"]


def port_free(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as the servers bind
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_until(pred, timeout=45.0):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def run_help():
    run = subprocess.run([exe, "--help"], capture_output=True, text=True, timeout=30, env=ENV)
    assert run.returncode == 0, f"--help: exit code {run.returncode}: {run.stderr}"
    for word in ("--log-host", "TS_LOG_HOST", "localhost", "--file-root", "--ws-cert-folder",
                 "--rest-json-limit", "--shutdown-timeout", "TS_SHUTDOWN_TIMEOUT"):
        assert word in run.stdout, f"--help does not name {word}:\n{run.stdout}"


class LogServer:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, fake, "--bind", "tcp://127.0.0.1:7337"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.events.put(json.loads(line))

    def next(self, timeout=10):
        try:
            return self.events.get(timeout=timeout)
        except queue.Empty:
            return None

    def records_until(self, pred, timeout=60):
        texts = []
        end = time.time() + timeout
        while time.time() < end:
            ev = self.next(timeout=max(0.1, end - time.time()))
            if ev is None:
                break
            if ev.get("event") == "message" and "record" in ev:
                texts.append(ev["record"].get("MessageText", ""))
                if pred(texts):
                    return texts
        raise AssertionError(f"records so far: {texts}")

    def quit(self):
        try:
            self.proc.stdin.write('{"op": "quit"}\n')
            self.proc.stdin.flush()
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()


async def ws_greeting():
    async with websockets.connect("ws://127.0.0.1:5420") as ws:
        return json.loads(await asyncio.wait_for(ws.recv(), 10))


def check_screens(info_text):
    """The info text names the screens Qt reports: at least one, with a size."""
    info = dict(line.split("=", 1) for line in info_text.split("\r\n") if "=" in line)
    count = info.get("DeviceScreenCount")
    size = info.get("DeviceScreenSize", "")
    assert count is not None and int(count) >= 1, f"DeviceScreenCount={count}"
    parts = size.split("x")
    assert len(parts) == 2 and all(float(p.replace(",", ".")) > 0 for p in parts), \
        f"DeviceScreenSize={size}"
    for item in ("DeviceWidth", "DeviceHeight"):
        assert int(info.get(item, "0")) > 0, f"{item}={info.get(item)}"


# Settings at the ends of their ranges, which change nothing this run looks at.
EDGE_ARGS = ["--rest-idle-timeout=86400", "--rest-header-limit=16M", "--ws-max-info-lines=1000000",
             "--chat-max-items=1", "--download-connect-timeout=1", "--shutdown-timeout=86400"]


def run_server(log):
    prog = subprocess.Popen(ARGS + EDGE_ARGS, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=ENV, cwd=os.path.dirname(exe))
    try:
        texts = log.records_until(lambda t: "Server Started" in t and "ServerStartup" in t)
        assert texts[0] == "connected", texts
        assert texts[1] == "Timer Started [GetInfoIf]", texts
        assert texts[2].startswith("TIMER ENDED [GetInfoIf] ms: "), texts
        assert texts[3].startswith("!n="), texts[3][:80]
        assert texts[4] == "hello", texts
        check_screens(texts[3])
        assert texts.index("Server Started") < texts.index("ServerStartup"), "REST server first"

        assert wait_until(lambda: listening(2002) and listening(5420)), "servers not listening"
        with urllib.request.urlopen("http://127.0.0.1:2002/demo/FileService/GetServerDir",
                                    timeout=10) as r:
            assert r.status == 200
            answer = json.loads(r.read())
        assert "value" in answer and answer["value"], answer

        greeting = asyncio.run(ws_greeting())
        assert greeting["Kind"] == "mkGuid", greeting
        assert len(greeting["DataString"]) == 32 and greeting["guid"] == greeting["DataString"]

        prog.send_signal(signal.SIGTERM)
        out, err = prog.communicate(timeout=45)
        assert prog.returncode == 0, f"exit code {prog.returncode} after SIGTERM: {err}"
        assert out.startswith("Test Server (Server testbed): REST http://localhost:2002/demo"), out
        return texts
    finally:
        if prog.poll() is None:
            prog.kill()
            prog.wait()


def run_rest_port_taken():
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("127.0.0.1", 2002))
    blocker.listen(1)
    try:
        prog = subprocess.Popen(ARGS, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=ENV, cwd=os.path.dirname(exe))
        seen_ws = False
        end = time.time() + 60
        while prog.poll() is None and time.time() < end:
            seen_ws = seen_ws or listening(5420)
            time.sleep(0.02)
        out, err = prog.communicate(timeout=30)
        assert prog.returncode == 217, f"exit code {prog.returncode}: {err}"
        assert "start-up failed" in err, err
        assert not seen_ws and not listening(5420), "the WebSocket server must not start"
        assert out == "", f"nothing is announced: {out}"
    finally:
        blocker.close()


def main():
    for port in (2002, 5420):
        if not port_free(port):
            print(f"port {port} is taken; skipping")
            sys.exit(77)
    run_help()
    log = LogServer()
    try:
        first = log.next()
        if not first or first.get("event") != "listening":
            print("port 7337 is not free; skipping")
            sys.exit(77)
        texts = run_server(log)
        run_rest_port_taken()
        print("ok:", texts[:8])
    finally:
        log.quit()


main()
