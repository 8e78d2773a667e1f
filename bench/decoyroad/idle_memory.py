"""The service's resident memory at idle, in its default configuration (onboarded, the default
decoys enabled, no sessions): just after a first start on a new data directory, after its first
maintenance pass, after a burst of decoy sessions has ended, and after a restart on the same data
directory; each with its main parts (see pot.resident_parts).

    scripts/netns-run.sh /usr/bin/python3 bench/decoyroad/idle_memory.py build [sessions]
"""
import concurrent.futures
import os
import shutil
import socket
import sys
import tempfile
import time

from pot import Pot
from redis_side_by_side import ping_once

# The maintenance task hands freed memory back every 30 s while no worker runs.
MAINTENANCE = 32
REDIS = 6379
HTTP = 80


def http_get():
    with socket.create_connection(("127.0.0.1", HTTP), timeout=30) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: 192.0.2.10\r\nUser-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n")
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    return got.startswith(b"HTTP/1.")


def connect_only(port):
    # A client that reads what the decoy says first (its banner, or nothing until the decoy gives
    # up on a silent client) and leaves.
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.recv(1024)
    return True


def burst(pot, sessions):
    others = [p for p in pot.ports if p not in (REDIS, HTTP)]
    jobs = []
    for i in range(sessions):
        kind = i % 4
        if kind in (0, 1):
            jobs.append(lambda: ping_once(REDIS))
        elif kind == 2:
            jobs.append(http_get)
        else:
            port = others[i // 4 % len(others)]
            jobs.append(lambda port=port: connect_only(port))
    answered = 0
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        for ok in pool.map(job_result, jobs):
            answered += ok
    return answered


def job_result(job):
    try:
        return bool(job())
    except (OSError, RuntimeError):
        return False


def wait_idle(pot, seconds=60):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pot.api("GET", "status").get("workerCoverage", {}).get("activeWorkers", 0) == 0:
            return
        time.sleep(0.5)
    raise RuntimeError("workers are still running")


def show(label, parts, threads):
    total = parts.pop("total")
    print(f"{label:52} {total / 1024:6.1f} MiB   ({threads} threads)")
    print("    " + "   ".join(f"{name} {kib / 1024:.1f}" for name, kib in parts.items()))


def threads(pot):
    return len(os.listdir(f"/proc/{pot.proc.pid}/task"))


def settle(pot, label):
    """Shows the memory once the decoys listen and again after the first maintenance pass."""
    time.sleep(2)
    show(label + ", decoys listening", pot.memory(), threads(pot))
    time.sleep(MAINTENANCE)
    show(label + ", after a maintenance pass", pot.memory(), threads(pot))


def main():
    build = os.path.abspath(sys.argv[1])
    sessions = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    root = tempfile.mkdtemp(prefix="vs-idle-memory-")
    try:
        pot = Pot(build, None, root)
        try:
            settle(pot, "first start")
            start = time.monotonic()
            answered = burst(pot, sessions)
            took = time.monotonic() - start
            wait_idle(pot)
            show(f"burst end ({answered}/{sessions} answered, {took:.0f} s)", pot.memory(), threads(pot))
            time.sleep(MAINTENANCE)
            show("after the burst and a maintenance pass", pot.memory(), threads(pot))
        finally:
            pot.close()
        pot = Pot(build, None, root)
        try:
            settle(pot, "restart on the same data")
        finally:
            pot.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
