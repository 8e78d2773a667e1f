"""The Redis decoy of the real service against a real redis-server in the same run: from the TCP
connect to "+PONG" answering a PING, one fresh connection each time, and the ratio of the medians.

    scripts/netns-run.sh /usr/bin/python3 bench/decoyroad/redis_side_by_side.py build [rounds]
"""
import os
import socket
import statistics
import subprocess
import sys
import time

from pot import Pot, percentile, wait_listening

DECOY_PORT = 26379
SERVER_PORT = 26380
PING = b"*1\r\n$4\r\nPING\r\n"


def ping_once(port):
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(PING)
        got = b""
        while not got.endswith(b"\r\n"):
            chunk = s.recv(64)
            if not chunk:
                break
            got += chunk
    if got != b"+PONG\r\n":
        raise RuntimeError(f"port {port} answered {got!r}")
    return time.perf_counter() - start


def measure(port, rounds):
    ping_once(port)
    times = []
    for _ in range(rounds):
        times.append(ping_once(port))
        # Spaced out like a scanner's probes, so that each connection meets an idle decoy.
        time.sleep(0.05)
    return times


def main():
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    server = subprocess.Popen(["redis-server", "--port", str(SERVER_PORT), "--bind", "127.0.0.1", "--save", "",
                               "--appendonly", "no"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pot = None
    try:
        wait_listening(SERVER_PORT)
        pot = Pot(build, {"redis": DECOY_PORT})
        decoy = measure(DECOY_PORT, rounds)
        real = measure(SERVER_PORT, rounds)
        for name, values in (("redis decoy", decoy), ("redis-server", real)):
            print(f"{name:13} connect to +PONG  p50 {statistics.median(values) * 1000:8.2f} ms   "
                  f"p90 {percentile(values, 0.9) * 1000:8.2f} ms   ({rounds} connections)")
        print(f"ratio of the medians: {statistics.median(decoy) / statistics.median(real):.1f}x")
        time.sleep(2)
        print(f"service resident memory at idle: {pot.resident_mib():.1f} MiB")
        count, mib, pss = pot.workers_resident()
        print(f"worker processes at idle (origins and copies booted ahead): {count}, resident {mib:.1f} MiB, "
              f"proportional {pss:.1f} MiB together")
    finally:
        if pot:
            pot.close()
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
