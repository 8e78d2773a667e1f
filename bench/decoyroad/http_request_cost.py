"""One web request through the router decoy's rules pack on the real service, beside python3 -m
http.server and nginx serving a page of the decoy's answer's size in the same run: the time from
the connect to the first byte of the answer and the processor time each request costs (the
decoy's split into the service's and its workers'), one fresh connection each time, with the
machine's load.

    scripts/netns-run.sh /usr/bin/python3 bench/decoyroad/http_request_cost.py build [rounds] [runs]
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from pot import Pot, load, percentile, process_stats, wait_listening

PORT = 26080
PYTHON_PORT = 26081
NGINX_PORT = 26082
REQUEST = b"GET /cgi-bin/luci HTTP/1.1\r\nHost: 192.0.2.10\r\nUser-Agent: Mozilla/5.0\r\n\r\n"
# The decoy closes after its answer; the anchors are asked to.
CLOSING = REQUEST[:-2] + b"Connection: close\r\n\r\n"


def request_once(port=PORT):
    """Seconds from the connect to the first byte, and the whole answer."""
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(REQUEST if port == PORT else CLOSING)
        first = s.recv(1)
        first_at = time.perf_counter() - start
        rest = first
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
    if not rest.startswith(b"HTTP/1."):
        raise RuntimeError(f"port {port} answered {rest[:80]!r}")
    return first_at, rest


def tree_seconds(pid):
    """Processor time of a process, its children and theirs, reaped or running: (own, below)."""
    stats = process_stats()
    tick = os.sysconf("SC_CLK_TCK")
    if pid not in stats:
        return 0.0, 0.0
    own = stats[pid][1]
    below = own[2] + own[3]
    children = {p for p, (parent, _) in stats.items() if parent == pid}
    grandchildren = {p for p, (parent, _) in stats.items() if parent in children}
    below += sum(sum(t) for p, (_, t) in stats.items() if p in children or p in grandchildren)
    return (own[0] + own[1]) / tick, below / tick


def measure(port, rounds, pid, gap):
    """First byte of each request and processor time per request (own, below) of pid's tree."""
    request_once(port)
    time.sleep(0.5)
    firsts, own, below = [], 0.0, 0.0
    for _ in range(rounds):
        a = tree_seconds(pid)
        firsts.append(request_once(port)[0])
        # A decoy's worker is reaped, and its processor time counted, shortly after the close.
        time.sleep(gap)
        b = tree_seconds(pid)
        own += b[0] - a[0]
        below += b[1] - a[1]
    return firsts, own / rounds, below / rounds


def anchors(root, page):
    """python3 http.server and nginx serving page at the decoy's path."""
    os.makedirs(os.path.join(root, "cgi-bin"))
    with open(os.path.join(root, "cgi-bin", "luci"), "wb") as f:
        f.write(page)
    python = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", str(PYTHON_PORT), "--bind", "127.0.0.1",
                               "--directory", root], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"daemon off; worker_processes 1; pid {root}/nginx.pid; error_log {root}/error.log;\n"
                f"events {{ worker_connections 1024; }}\n"
                f"http {{ access_log off; default_type text/html; client_body_temp_path {root}/body;\n"
                f"  proxy_temp_path {root}/proxy; fastcgi_temp_path {root}/fastcgi; uwsgi_temp_path {root}/uwsgi;\n"
                f"  scgi_temp_path {root}/scgi; server {{ listen 127.0.0.1:{NGINX_PORT}; root {root}; }} }}\n")
    nginx = subprocess.Popen([shutil.which("nginx") or "/usr/sbin/nginx", "-c", conf, "-p", root],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listening(PYTHON_PORT)
    wait_listening(NGINX_PORT)
    return python, nginx


def run(build, rounds):
    pot = Pot(build, {"router": PORT})
    root = tempfile.mkdtemp(prefix="vs-http-anchors-")
    servers = []
    try:
        _, answer = request_once()
        body = answer.split(b"\r\n\r\n", 1)[1]
        servers = anchors(root, body)
        python, nginx = servers
        print(f"# load {load()}; the decoy's answer {len(answer)} bytes, the anchors' page {len(body)} bytes")
        rows = [("router decoy", PORT, pot.proc.pid, 0.3, rounds),
                ("python3 http.server", PYTHON_PORT, python.pid, 0.02, rounds * 4),
                ("nginx", NGINX_PORT, nginx.pid, 0.02, rounds * 4)]
        for name, port, pid, gap, n in rows:
            firsts, own, below = measure(port, n, pid, gap)
            split = f"(service {own * 1000:.1f}, workers {below * 1000:.1f})" if port == PORT else ""
            print(f"http  {name:20} first byte p50 {statistics.median(firsts) * 1000:7.2f} ms   "
                  f"p90 {percentile(firsts, 0.9) * 1000:7.2f} ms   processor time {(own + below) * 1000:7.2f} ms "
                  f"a request {split}  ({n} connections)   load {load()}", flush=True)
        time.sleep(1)
        count, mib, pss = pot.workers_resident()
        print(f"service resident memory at idle: {pot.resident_mib():.1f} MiB; worker processes at idle "
              f"(origins and copies booted ahead): {count}, resident {mib:.1f} MiB, "
              f"proportional {pss:.1f} MiB together")
    finally:
        for p in servers:
            p.terminate()
            p.wait()
        pot.close()
        shutil.rmtree(root, ignore_errors=True)


def main():
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    for _ in range(runs):
        run(build, rounds)


if __name__ == "__main__":
    main()
