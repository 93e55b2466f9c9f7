#!/usr/bin/python3
"""Start-up refusals of the built server: a setting whose value is not of the setting's
form, or outside its range, given on the command line or through the environment, stops
the start before the window appears: exit code 217, one line on stderr that names the
setting and what it accepts, nothing announced on stdout."""

import os
import subprocess
import sys
import time

exe = sys.argv[1]
only = sys.argv[2] if len(sys.argv) > 2 else ""  # run only the cases naming this text
BASE_ENV = dict(os.environ, QT_QPA_PLATFORM="offscreen", TS_LOG_HOST="127.0.0.1")
for k in list(BASE_ENV):
    if k.startswith("TS_") and k != "TS_LOG_HOST":
        del BASE_ENV[k]

SECONDS_1 = "whole seconds from 1 to 86400"
SIZE = "a size in bytes from"

# (arguments, environment, text the line names, text of the accepted form)
CASES = [
    (["--rest-idle-timeout=abc"], {}, "--rest-idle-timeout=abc", SECONDS_1),
    # size suffixes are for sizes only
    (["--rest-idle-timeout=5m"], {}, "--rest-idle-timeout=5m", SECONDS_1),
    (["--rest-idle-timeout", "0"], {}, "--rest-idle-timeout=0", SECONDS_1),
    (["--rest-idle-timeout=86401"], {}, "--rest-idle-timeout=86401", SECONDS_1),
    # would wrap to less than a second in milliseconds
    (["--shutdown-timeout=4294968"], {}, "--shutdown-timeout=4294968", "whole seconds from 0 to 86400"),
    (["--shutdown-timeout=-1"], {}, "--shutdown-timeout=-1", "whole seconds from 0 to 86400"),
    (["--shutdown-timeout=2.5"], {}, "--shutdown-timeout=2.5", "whole seconds from 0 to 86400"),
    (["--rest-json-limit=16MB"], {}, "--rest-json-limit=16MB", SIZE + " 0 to 4G"),
    (["--rest-stream-limit=-1"], {}, "--rest-stream-limit=-1", SIZE + " 0 to 1024G"),
    (["--rest-header-limit=511"], {}, "--rest-header-limit=511", SIZE + " 512 to 16M"),
    (["--ws-max-message=0"], {}, "--ws-max-message=0", SIZE + " 1 to 1G"),
    (["--ws-max-info-lines=1k"], {}, "--ws-max-info-lines=1k", "a whole number from 0 to 1000000"),
    (["--chat-max-items=0"], {}, "--chat-max-items=0", "a whole number from 1 to 1000000"),
    (["--download-connect-timeout=1e3"], {}, "--download-connect-timeout=1e3", SECONDS_1),
    (["--download-stall-timeout="], {}, "--download-stall-timeout=", SECONDS_1),
    (["--log-host=logs example"], {}, "--log-host=logs example", "a host name"),
    (["--log-host=logs.example:7337"], {}, "--log-host=logs.example:7337", "a host name"),
    # from the environment, named as such
    ([], {"TS_REST_IDLE_TIMEOUT": "30s"}, "TS_REST_IDLE_TIMEOUT=30s", SECONDS_1),
    ([], {"TS_LOG_HOST": ""}, "TS_LOG_HOST=", "a host name"),
    # the command line wins over the environment: its bad value is the one named
    (["--shutdown-timeout=x"], {"TS_SHUTDOWN_TIMEOUT": "5"}, "--shutdown-timeout=x", "whole seconds"),
]


def run(args, env):
    start = time.time()
    proc = subprocess.Popen([exe, "-platform", "offscreen"] + args, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(BASE_ENV, **env))
    try:
        out, err = proc.communicate(timeout=20)
    except subprocess.TimeoutExpired:  # it started: end it, it holds the servers' ports
        proc.terminate()
        out, err = proc.communicate()
        return None, out, err, time.time() - start
    return proc.returncode, out, err, time.time() - start


def main():
    failures = []
    cases = [c for c in CASES if only in c[2]]
    for args, env, named, form in cases:
        what = " ".join(args + [f"{k}={v}" for k, v in env.items()])
        code, out, err, took = run(args, env)
        lines = [l for l in err.splitlines() if named in l]
        problems = []
        if code != 217:
            problems.append(f"exit code {code} (after {took:.1f} s)")
        if len(lines) != 1 or form not in lines[0]:
            problems.append(f"no line naming {named!r} and {form!r}: {err.strip()!r}")
        if out:
            problems.append(f"announced: {out.strip()!r}")
        if problems:
            failures.append(f"{what}: " + "; ".join(problems))
    for f in failures:
        print("FAIL", f)
    print(f"{len(cases) - len(failures)} passed, {len(failures)} failed")
    sys.exit(1 if failures else 0)


main()
