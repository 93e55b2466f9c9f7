#!/usr/bin/python3
"""Whole-program run: the program's entry connects its main logger to the log server
on port 7337 and says hello. A fake log server takes that port; the test is skipped
(exit 77) when the port is taken by something else."""

import json
import os
import queue
import subprocess
import sys
import threading

exe, fake = sys.argv[1], sys.argv[2]

server = subprocess.Popen([sys.executable, fake, "--bind", "tcp://127.0.0.1:7337"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
events = queue.Queue()
threading.Thread(target=lambda: [events.put(json.loads(l)) for l in server.stdout],
                 daemon=True).start()


def next_event(timeout=10):
    try:
        return events.get(timeout=timeout)
    except queue.Empty:
        return None


try:
    first = next_event()
    if not first or first.get("event") != "listening":
        print("port 7337 is not free; skipping")
        sys.exit(77)

    run = subprocess.run([exe], capture_output=True, text=True, timeout=60,
                         cwd=os.path.dirname(exe))
    assert run.returncode == 0, f"exit code {run.returncode}: {run.stderr}"
    assert run.stdout.startswith("Test Server (Server testbed)"), run.stdout

    texts = []
    while True:
        ev = next_event(timeout=5)
        if ev is None:
            break
        if ev.get("event") == "message" and "record" in ev:
            texts.append(ev["record"].get("MessageText", ""))
            if texts[-1] == "hello":
                break
    assert "hello" in texts, f"no hello among {texts}"
    print("ok:", texts)
finally:
    server.stdin.write('{"op": "quit"}\n')
    server.stdin.flush()
    server.wait(timeout=10)
