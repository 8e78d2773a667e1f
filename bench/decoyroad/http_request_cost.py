"""One web request through the router decoy's rules pack on the real service: the processor time
each request costs the service and its worker, and the time from the connect to the first byte of
the answer, one fresh connection each time.

    scripts/netns-run.sh /usr/bin/python3 bench/decoyroad/http_request_cost.py build [rounds]
"""
import os
import socket
import statistics
import sys
import time

from pot import Pot, percentile

PORT = 26080
REQUEST = b"GET /cgi-bin/luci HTTP/1.1\r\nHost: 192.0.2.10\r\nUser-Agent: Mozilla/5.0\r\n\r\n"


def request_once():
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(REQUEST)
        first = s.recv(1)
        first_at = time.perf_counter() - start
        rest = first
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
    if not rest.startswith(b"HTTP/1.1 200 "):
        raise RuntimeError(f"the decoy answered {rest[:80]!r}")
    return first_at


def main():
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    pot = Pot(build, {"router": PORT})
    try:
        request_once()
        time.sleep(0.5)
        first_bytes = []
        cpu = 0.0
        for _ in range(rounds):
            before = pot.cpu_seconds()
            first_bytes.append(request_once())
            # The worker is reaped, and its processor time counted, shortly after the close.
            time.sleep(0.3)
            cpu += pot.cpu_seconds() - before
        print(f"router decoy, rules pack request: processor time {cpu / rounds * 1000:7.1f} ms a request   "
              f"first byte p50 {statistics.median(first_bytes) * 1000:7.1f} ms   "
              f"p90 {percentile(first_bytes, 0.9) * 1000:7.1f} ms   ({rounds} connections)")
        time.sleep(1)
        count, mib, pss = pot.workers_resident()
        print(f"service resident memory at idle: {pot.resident_mib():.1f} MiB; worker processes at idle "
              f"(origins and copies booted ahead): {count}, resident {mib:.1f} MiB, "
              f"proportional {pss:.1f} MiB together")
    finally:
        pot.close()


if __name__ == "__main__":
    main()
