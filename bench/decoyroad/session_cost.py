"""What a decoy session costs on the real service, beside the real servers in the same run: every
figure of the decoy road's table, ours and the anchor's side by side, with the machine's load.
Run it in the private network namespace, where every loopback address 127.x.y.z is ours:

    scripts/netns-run.sh /usr/bin/python3 bench/decoyroad/session_cost.py build [row ...]

Rows (all of them when none is named):
  rate     Redis sessions a second (connect, PING, +PONG, close), 64 clients from 500 source
           addresses, then 1, 8, 64 and 256 clients; the same clients against redis-server
  cpu      processor time per session at 64 clients, the service and its workers apart (and
           what of it the kernel ran); redis-server's for the same sessions
  pong     connect to +PONG p50, 30 connections back to back alternating with redis-server,
           then 30 ms apart
  http     the router decoy's first byte p50 and processor time per request, against
           python3 -m http.server and nginx serving a page of the same size
  web      the same figures for the web decoys that their APIs answer (recorder, storage box,
           container host, search cluster, build server, job submission, git service, job
           manager), each with a request its real client sends first, beside the router decoy's
  flood    a fresh source's PING while 1,000 hostile connections (silent, slowloris, random
           bytes, half-close) from 8 sources hold the Redis decoy: p50, p95, longest, and how
           many were refused or dropped
  events   events through the service in a burst of 1,000 sessions, against plain one-row
           inserts (bench/capacity's burst)
  fast     one source opening sessions at a fixed rate, as a brute-forcing tool does, every
           client giving up after 10 s: Redis sign-ins at 30/s, then Redis sign-ins at 20/s with
           SSH password guesses at 5/s, 40 s each: answered of started and p50 by 10 s window, and
           the answered sessions whose sign-in was recorded
  onesource
           one flooding source: 500 clients from one address reconnecting for 10 s, each sending
           PING at once, on a service of its own, while a second source signs in twice a second:
           the flood's connects and answers, the service's refusals and drops, the events stored
           from the flooding source (by kind), and the second source's sign-ins answered and
           recorded
  onesource6
           the same with the flooding device spread over 50 addresses of one IPv6 /64 and the
           second source another device of that /64, the decoys at ::1
  rotate6  the same with a new address of the /64 for every connection, over 2,000 of them, the
           second device signing in once before the flood: also the flood's incidents, and the
           second device's events by 2 s window; then a device rotating through 200 addresses of
           the /64, each opening one silent connection a second to the router decoy and keeping
           it, while the second device sends 40 Redis sign-ins and 40 router sign-ins: those
           answered, and of them recorded
  crowd6   one address of the /64 running 200 clients at once for 24 s, each reconnecting as soon
           as its last connection ends and sending PING at once, while another device of the /64
           sends a Redis sign-in and a router sign-in every 0.5 s, 40 of each: the crowd's connects
           and answers, the service's refusals and drops, the events stored from the crowding
           address (by kind), and the second device's sign-ins answered (with the Redis answers'
           p50 and longest) and of them recorded
  turn     every web decoy's request in turn, as a scanner touches them, beside the same request
           repeated; and a Redis PING after five other decoys, beside PING repeated: first byte
           p50 of each, every decoy enabled on its own ports (a service of its own)
  idle     the proportional memory of the service and of its waiting workers at rest, every decoy
           enabled (a service of its own): before any session, and after every decoy's request
           once; then the processor time they take at rest
"""
import asyncio
import concurrent.futures
import logging
import multiprocessing
import os
import random
import re
import resource
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from pot import Pot, open_from, percentile, process_stats, wait_listening

REDIS_DECOY = 26379
REDIS_SERVER = 26380
ROUTER_DECOY = 26080
PYTHON_HTTP = 26081
NGINX = 26082
PING = b"*1\r\n$4\r\nPING\r\n"
IP_BIND_ADDRESS_NO_PORT = 24
# Source addresses of the rate and cpu rows: 500 of them, as a network full of clients.
SOURCES = [f"127.1.{i // 250}.{i % 250 + 1}" for i in range(500)]
ROUTER_REQUEST = b"GET /cgi-bin/luci HTTP/1.1\r\nHost: 192.0.2.10\r\nUser-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n"
# The web row's decoys: module id, port, target of a request its real client sends first, and the
# status of the answer.
WEB_DECOYS = [
    ("dvr", 26091, "/", b"200"),
    ("nas", 26092, "/webapi/query.cgi?api=SYNO.API.Info&version=1&method=query", b"200"),
    ("docker-api", 26093, "/_ping", b"200"),
    ("elasticsearch", 26094, "/", b"200"),
    ("jenkins", 26095, "/", b"200"),
    ("spark", 26096, "/", b"200"),
    ("gitea", 26097, "/api/v1/version", b"200"),
    ("hadoop-yarn", 26098, "/ws/v1/cluster/info", b"200"),
]


def load():
    return open("/proc/loadavg").read().split()[0]


def process_seconds(pids, stats=None):
    """Processor time of these processes with their children and their children's children,
    reaped or not: (user + system, system) in seconds."""
    stats = stats if stats is not None else process_stats()
    tree = set(pids)
    for _ in range(2):
        tree |= {p for p, (parent, _) in stats.items() if parent in tree}
    total = sum(sum(t) for p, (_, t) in stats.items() if p in tree)
    system = sum(t[1] + t[3] for p, (_, t) in stats.items() if p in tree)
    tick = os.sysconf("SC_CLK_TCK")
    return total / tick, system / tick


def service_seconds(pot):
    """The service's own processor time and its workers' (origins, their copies, fresh workers),
    each as (user + system, system) in seconds."""
    stats = process_stats()
    utime, stime, cutime, cstime = stats[pot.proc.pid][1]
    tick = os.sysconf("SC_CLK_TCK")
    own = (utime + stime) / tick, stime / tick
    reaped = (cutime + cstime) / tick, cstime / tick
    live = process_seconds([p for p, (parent, _) in stats.items() if parent == pot.proc.pid], stats)
    return own, (reaped[0] + live[0], reaped[1] + live[1])


def ping_session(port, source=None, timeout=30):
    """One Redis session: connect (from `source`), PING, +PONG, close. Seconds from the connect
    to the answer."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.settimeout(timeout)
        if source:
            s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
            s.bind((source, 0))
        start = time.perf_counter()
        s.connect(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(PING)
        got = b""
        while not got.endswith(b"\r\n"):
            chunk = s.recv(64)
            if not chunk:
                break
            got += chunk
        took = time.perf_counter() - start
    finally:
        s.close()
    if got != b"+PONG\r\n":
        raise RuntimeError(f"port {port} answered {got!r}")
    return took


def _clients(port, threads, first, until, results):
    """One load process: `threads` clients, each running sessions one after another until
    `until`, each session from the next source address."""
    done, failed = [0] * threads, [0] * threads

    def client(i):
        n = first + i
        while time.time() < until:
            try:
                ping_session(port, SOURCES[n % len(SOURCES)])
                done[i] += 1
            except (OSError, RuntimeError):
                failed[i] += 1
            n += 997
    workers = [threading.Thread(target=client, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    results.put((sum(done), sum(failed)))


def session_rate(port, clients, seconds=4.0):
    """Sessions a second with `clients` clients at once over `seconds`, and the failed ones."""
    processes = min(clients, 8)
    results = multiprocessing.Queue()
    until = time.time() + 0.3 + seconds
    spread = [clients // processes + (1 if i < clients % processes else 0) for i in range(processes)]
    procs, first = [], 0
    for n in spread:
        procs.append(multiprocessing.Process(target=_clients, args=(port, n, first, until, results)))
        first += n
    for p in procs:
        p.start()
    got = [results.get() for _ in procs]
    for p in procs:
        p.join()
    elapsed = seconds + 0.3
    return sum(d for d, _ in got) / elapsed, sum(f for _, f in got), sum(d for d, _ in got)


class RedisServer:
    def __init__(self, port):
        self.proc = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                                      "--appendonly", "no", "--maxclients", "4096", "--protected-mode", "no"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(port)

    def seconds(self):
        return process_seconds([self.proc.pid])

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def row_rate(pot, server):
    print(f"# rate: Redis sessions/s (connect, PING, +PONG, close), from {len(SOURCES)} source addresses; "
          f"load {load()}")
    for clients in (64, 1, 8, 64, 256):
        ours, ours_failed, _ = session_rate(REDIS_DECOY, clients)
        theirs, theirs_failed, _ = session_rate(REDIS_SERVER, clients)
        print(f"rate  {clients:3} clients   decoy {ours:8.0f}/s ({ours_failed} failed)   "
              f"redis-server {theirs:8.0f}/s ({theirs_failed} failed)   load {load()}", flush=True)


def row_cpu(pot, server):
    print(f"# cpu: processor time per session at 64 clients from {len(SOURCES)} sources; load {load()}")
    time.sleep(1)
    own0, workers0 = service_seconds(pot)
    _, _, sessions = session_rate(REDIS_DECOY, 64)
    # Copies that just ended are reaped, and counted, within a second or two.
    time.sleep(2)
    own1, workers1 = service_seconds(pot)
    before = server.seconds()
    _, _, served = session_rate(REDIS_SERVER, 64)
    after = server.seconds()
    per = lambda a, b, n: (b - a) / max(n, 1) * 1000
    service, service_kernel = per(own0[0], own1[0], sessions), per(own0[1], own1[1], sessions)
    worker, worker_kernel = per(workers0[0], workers1[0], sessions), per(workers0[1], workers1[1], sessions)
    print(f"cpu   decoy {service + worker:6.2f} ms a session (service {service:.2f}, of it kernel {service_kernel:.2f}; "
          f"workers {worker:.2f}, of it kernel {worker_kernel:.2f}; {sessions} sessions)   "
          f"redis-server {per(before[0], after[0], served):.3f} ms ({served} sessions)   load {load()}", flush=True)


def row_pong(pot, server):
    print(f"# pong: connect to +PONG, 30 connections each, alternating decoy and redis-server; load {load()}")
    for gap, label in ((0.0, "back to back"), (0.03, "30 ms apart")):
        ours, theirs = [], []
        for _ in range(30):
            ours.append(ping_session(REDIS_DECOY))
            time.sleep(gap)
            theirs.append(ping_session(REDIS_SERVER))
            time.sleep(gap)
        a, b = statistics.median(ours), statistics.median(theirs)
        print(f"pong  {label:12}  decoy p50 {a * 1000:6.2f} ms (p90 {percentile(ours, 0.9) * 1000:6.2f})   "
              f"redis-server p50 {b * 1000:6.3f} ms (p90 {percentile(theirs, 0.9) * 1000:6.3f})   "
              f"ratio {a / b:5.1f}x   load {load()}", flush=True)


def http_request(port, request, expect=b"200"):
    """Seconds from the connect to the answer's first byte; the answer, read to its end, must
    carry the status `expect` (any status when None)."""
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(request)
        got = s.recv(1)
        first = time.perf_counter() - start
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    if not got.startswith(b"HTTP/1.") or (expect is not None and got.split(b" ", 2)[1:2] != [expect]):
        raise RuntimeError(f"port {port} answered {got[:80]!r}")
    return first, len(got)


def http_figures(port, request, seconds, rounds=30, batch=200, expect=b"200"):
    """First byte p50 over `rounds` fresh connections, spaced so that each meets an idle server,
    and processor time per request (of the processes `seconds` counts) over `batch` requests one
    after another, enough for the clock ticks of the fastest server to show."""
    http_request(port, request, expect)
    time.sleep(0.5)
    firsts = []
    for _ in range(rounds):
        firsts.append(http_request(port, request, expect)[0])
        time.sleep(0.05)
    time.sleep(0.5)
    before = seconds()
    for _ in range(batch):
        http_request(port, request, expect)
    # A decoy's workers are reaped, and their processor time counted, shortly after the close.
    time.sleep(1)
    return statistics.median(firsts), (seconds() - before) / batch


def row_http(pot, server):
    print(f"# http: one request, fresh connection each time: first byte over 30, processor time over 200; load {load()}")
    first, size = http_request(ROUTER_DECOY, ROUTER_REQUEST)
    root = tempfile.mkdtemp(prefix="vs-session-cost-http-")
    try:
        # The anchors serve a page of the decoy's size, python3's at the decoy's path.
        # nginx's worker, started as root, reads them as another user.
        os.chmod(root, 0o755)
        os.makedirs(os.path.join(root, "cgi-bin"))
        for name in ("index.html", "cgi-bin/luci"):
            with open(os.path.join(root, name), "wb") as f:
                f.write(b"x" * max(size - 200, 1))
        python = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", str(PYTHON_HTTP), "--bind", "127.0.0.1"],
                                  cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        conf = os.path.join(root, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"daemon off; worker_processes 1; pid {root}/nginx.pid; error_log {root}/error.log;\n"
                    f"events {{ worker_connections 1024; }}\n"
                    f"http {{ access_log off; client_body_temp_path {root}/body; proxy_temp_path {root}/proxy;\n"
                    f"  fastcgi_temp_path {root}/fastcgi; uwsgi_temp_path {root}/uwsgi; scgi_temp_path {root}/scgi;\n"
                    f"  server {{ listen 127.0.0.1:{NGINX}; root {root}; location / {{ try_files /index.html =404; }} }} }}\n")
        nginx = subprocess.Popen(["nginx", "-c", conf, "-p", root], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_listening(PYTHON_HTTP)
            wait_listening(NGINX)
            rows = [
                ("router decoy", ROUTER_DECOY, lambda: pot.cpu_seconds()),
                ("python3 http.server", PYTHON_HTTP, lambda: process_seconds([python.pid])[0]),
                ("nginx", NGINX, lambda: process_seconds([nginx.pid])[0]),
            ]
            for name, port, seconds in rows:
                p50, cpu = http_figures(port, ROUTER_REQUEST, seconds)
                print(f"http  {name:20} first byte p50 {p50 * 1000:7.2f} ms   processor time {cpu * 1000:7.2f} ms "
                      f"a request   ({size} bytes)   load {load()}", flush=True)
        finally:
            for p in (python, nginx):
                p.terminate()
                p.wait()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def row_web(pot, server):
    print(f"# web: one request, fresh connection each time: first byte over 30, processor time over 200, "
          f"each decoy beside the router decoy; load {load()}")
    p50, cpu = http_figures(ROUTER_DECOY, ROUTER_REQUEST, pot.cpu_seconds)
    print(f"web   {'router decoy':14} first byte p50 {p50 * 1000:7.2f} ms   processor time {cpu * 1000:7.2f} ms a request"
          f"   load {load()}", flush=True)
    for module, port, target, status in WEB_DECOYS:
        request = f"GET {target} HTTP/1.1\r\nHost: 192.0.2.10\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n".encode()
        p50, cpu = http_figures(port, request, pot.cpu_seconds, expect=status)
        print(f"web   {module:14} first byte p50 {p50 * 1000:7.2f} ms   processor time {cpu * 1000:7.2f} ms a request"
              f"   load {load()}", flush=True)


HOSTILE_SOURCES = [f"127.2.0.{i}" for i in range(1, 9)]
HOSTILE_KINDS = ("silent", "slowloris", "random", "half-close")


async def hostile(kind, source, stop, counts):
    """One hostile connection of its kind, opened again whenever the decoy ends it."""
    rng = random.Random(hash((kind, source)))
    loop = asyncio.get_running_loop()
    while not stop.is_set():
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            sock.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
            sock.bind((source, 0))
            await asyncio.wait_for(loop.sock_connect(sock, ("127.0.0.1", REDIS_DECOY)), 10)
            reader, writer = await asyncio.open_connection(sock=sock)
        except (OSError, asyncio.TimeoutError):
            sock.close()
            await asyncio.sleep(0.1)
            continue
        counts[kind] += 1
        try:
            if kind == "slowloris":
                # A command that never ends, a byte a second.
                for b in b"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$100000\r\n" + b"v" * 1000:
                    if stop.is_set():
                        break
                    writer.write(bytes([b]))
                    await writer.drain()
                    await asyncio.sleep(1)
            elif kind == "random":
                writer.write(bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 512))))
                await writer.drain()
            elif kind == "half-close":
                writer.write(b"*2\r\n$4\r\nECHO\r\n$5\r\nhel")
                await writer.drain()
                writer.write_eof()
            # Wait for the decoy to end the connection (a silent client is let go after 10 s).
            while not stop.is_set():
                try:
                    if not await asyncio.wait_for(reader.read(4096), 0.5):
                        break
                except asyncio.TimeoutError:
                    continue
        except (OSError, asyncio.TimeoutError):
            pass
        finally:
            writer.close()


def row_flood(pot, server):
    print(f"# flood: a fresh source's PING while 1,000 hostile connections from 8 sources hold the Redis decoy; "
          f"load {load()}")
    before = pot.api("GET", "status")
    results = {}
    # The fresh source is another device: its sessions run in a process of their own, so that the
    # flood's clients never hold up its reads in this one.
    fresh = concurrent.futures.ProcessPoolExecutor(max_workers=1, mp_context=multiprocessing.get_context("fork"))
    fresh.submit(time.sleep, 0).result()

    async def run():
        stop = asyncio.Event()
        counts = dict.fromkeys(HOSTILE_KINDS, 0)
        tasks = [asyncio.create_task(hostile(HOSTILE_KINDS[i % 4], HOSTILE_SOURCES[i % 8], stop, counts))
                 for i in range(1000)]
        # Let the flood take every place it can.
        await asyncio.sleep(6)
        loop = asyncio.get_running_loop()
        times, failed = [], 0
        for i in range(40):
            source = f"127.3.{i // 200}.{i % 200 + 1}"
            try:
                times.append(await loop.run_in_executor(fresh, ping_session, REDIS_DECOY, source, 30))
            except (OSError, RuntimeError):
                failed += 1
            await asyncio.sleep(0.1)
        stop.set()
        await asyncio.gather(*tasks, return_exceptions=True)
        results.update(times=times, failed=failed, counts=counts)

    try:
        asyncio.run(run())
    finally:
        fresh.shutdown()
    after = pot.api("GET", "status")
    times = results["times"]
    rejected = after["workerCoverage"]["rejected"] - before["workerCoverage"]["rejected"]
    print(f"flood fresh source PING  p50 {statistics.median(times) * 1000:7.1f} ms   "
          f"p95 {percentile(times, 0.95) * 1000:7.1f} ms   longest {max(times) * 1000:7.1f} ms   "
          f"{len(times)} answered, {results['failed']} refused or dropped   "
          f"(service: {after['dropped'] - before['dropped']} dropped, {rejected} admission refusals; hostile "
          f"connections made: {results['counts']})   load {load()}", flush=True)


def row_events(pot, server):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "capacity"))
    import capacity_bench
    print(f"# events: a burst of 1,000 Redis sessions from 8 sources, 20 sign-ins each; load {load()}")
    r = capacity_bench.burst(BUILD, 1000)
    print(f"events through the service {r['events/s']:6}/s ({r['events recorded']} of {r['events expected']} "
          f"recorded, {r['dropped']} dropped, {r['served']} of 1000 served)   plain one-row inserts "
          f"{r['plain one-row inserts/s']:6}/s   load {load()}", flush=True)


FAST_SOURCE = "127.4.0.1"
FAST_REDIS = 26479
FAST_SSH = 26422
GIVE_UP = 10.0


async def redis_sign_in(n, port, source):
    """One session of a brute-forcing tool: connect from `source`, AUTH as user fast-<n>, read the
    answer (the decoy takes any password), close; it gives up after GIVE_UP seconds. Seconds to
    the answer, or None."""
    start = time.monotonic()
    try:
        async with asyncio.timeout(GIVE_UP):
            reader, writer = await open_from(source, port)
            try:
                writer.write(f"AUTH fast-{n} guess{n}\r\n".encode())
                await writer.drain()
                line = await reader.readline()
            finally:
                writer.close()
    except (OSError, asyncio.TimeoutError):
        return None
    return time.monotonic() - start if line.endswith(b"\r\n") else None


def ssh_guess(n, port, source):
    """One password guess as an SSH brute-forcing tool makes it: a fresh connection from `source`,
    the key exchange, one password for user guess-<n>, taken or refused; it gives up after GIVE_UP
    seconds. Seconds to the answer, or None."""
    import paramiko
    # A refused connection is an outcome here, not an error for paramiko's log.
    logging.getLogger("paramiko").setLevel(logging.CRITICAL + 1)
    start = time.monotonic()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    transport = None
    watchdog = threading.Timer(GIVE_UP, lambda: sock.shutdown(socket.SHUT_RDWR))
    watchdog.start()
    try:
        sock.settimeout(GIVE_UP)
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", port))
        transport = paramiko.Transport(sock)
        transport.banner_timeout = GIVE_UP
        transport.start_client(timeout=GIVE_UP)
        try:
            transport.auth_password(f"guess-{n}", f"secret{n}")
        except paramiko.AuthenticationException:
            pass
        took = time.monotonic() - start
        return took if took < GIVE_UP else None
    except (OSError, EOFError, paramiko.SSHException):
        return None
    finally:
        watchdog.cancel()
        if transport:
            transport.close()
        sock.close()


def windows_line(label, outcomes, seconds):
    """Answered share and p50 of the answered by 10 s window of the sessions' start."""
    parts = []
    for w in range(0, int(seconds), 10):
        took = [t for at, t in outcomes if w <= at < w + 10 and t is not None]
        started = sum(1 for at, _ in outcomes if w <= at < w + 10)
        p50 = f"{statistics.median(took) * 1000:6.0f} ms" if took else "     -   "
        parts.append(f"{w:2}-{w + 10:2}s {len(took):3}/{started:3} p50 {p50}")
    return f"fast  {label:20} " + "   ".join(parts)


def settled_events(pot, seconds=3):
    """The stored events once their count has stayed still for `seconds`."""
    last, still = -1, time.monotonic()
    while time.monotonic() - still < seconds:
        n = pot.event_count()
        if n != last:
            last, still = n, time.monotonic()
        time.sleep(0.2)
    return pot.query("SELECT json_extract(data, '$.kind'), json_extract(data, '$.evidence') FROM events")


def signed_in(rows, pattern):
    """The numbers n of the sign-in events whose evidence names the user the pattern matches."""
    return {int(m.group(1)) for kind, evidence in rows if kind == "authentication"
            for m in [re.search(pattern, evidence or "")] if m}


def row_fast(pot, server):
    """One source that opens sessions at a fixed rate, as a brute-forcing tool does, on a service of
    its own, every client giving up after 10 s: Redis sign-ins at 30 a second for 40 s; then Redis
    sign-ins at 20 a second and SSH password guesses at 5 a second together for 40 s."""
    print(f"# fast: one source at a fixed rate, each client giving up after {GIVE_UP:.0f} s: answered of "
          f"started and p50 of the answered by 10 s window; load {load()}")
    seconds = 40
    for streams in ((("redis 30/s", 30, FAST_REDIS),),
                    (("redis 20/s with ssh", 20, FAST_REDIS), ("ssh 5/s with redis", 5, FAST_SSH))):
        # Each pass on a fresh service, whose stored sign-ins are that pass's alone.
        fast = Pot(BUILD, {"redis": FAST_REDIS, "ssh": ("ssh", FAST_SSH)})
        try:
            before = pot_dropped_rejected(fast)

            async def run():
                loop = asyncio.get_running_loop()
                start = loop.time()

                async def one(n, rate, port):
                    await asyncio.sleep(max(0, start + n / rate - loop.time()))
                    at = loop.time() - start
                    if port == FAST_SSH:
                        return at, await loop.run_in_executor(None, ssh_guess, n, port, FAST_SOURCE)
                    return at, await redis_sign_in(n, port, FAST_SOURCE)
                return await asyncio.gather(*[asyncio.gather(*[one(n, rate, port) for n in range(rate * seconds)])
                                              for _, rate, port in streams])

            with concurrent.futures.ThreadPoolExecutor(max_workers=int(5 * GIVE_UP) + 8) as executor:
                loop = asyncio.new_event_loop()
                loop.set_default_executor(executor)
                try:
                    results = loop.run_until_complete(run())
                finally:
                    loop.close()
            rows = settled_events(fast)
            dropped, rejected = (a - b for a, b in zip(pot_dropped_rejected(fast), before))
            for (label, rate, port), outcomes in zip(streams, results):
                answered = {n for n, (_, t) in enumerate(outcomes) if t is not None}
                recorded = signed_in(rows, r"username=\W*fast-(\d+)\b" if port == FAST_REDIS else r"guess-(\d+)\b")
                print(windows_line(label, outcomes, seconds), flush=True)
                print(f"fast  {label:20} {len(answered)} of {len(outcomes)} answered, sign-ins of "
                      f"{len(answered & recorded)} of them recorded ({len(recorded)} in all)", flush=True)
            print(f"fast  service: {dropped} dropped, {rejected} admission refusals, "
                  f"{fast.api('GET', 'status')['workerCoverage']['activeWorkers']} workers busy after   load {load()}",
                  flush=True)
        finally:
            fast.close()


ONE_SOURCE = "127.5.0.1"
ONE_SOURCE_SECOND = "127.5.0.2"
ONE_SOURCE_REDIS = 26579
# The onesource6 row: the flooding device spread over 50 addresses of one IPv6 /64, and a second
# device of the same /64, the decoys at ::1.
ONE_PREFIX = [f"fd00::1:{i + 1:x}" for i in range(50)]
ONE_PREFIX_SECOND = "fd00::2"


def _one_source_clients(port, sources, clients, until, results, rotate=False):
    """One load process of the flooding source: `clients` clients, each connecting again as soon
    as its last connection ends from its own one of `sources` (or, rotating, every connection
    from the next of them), sending PING at once: (connects, answered, closed unanswered)."""
    counts = {"connects": 0, "answered": 0, "unanswered": 0}
    turn = iter(range(sys.maxsize))

    async def client(source):
        while time.time() < until:
            if rotate:
                source = sources[next(turn) % len(sources)]
            try:
                reader, writer = await open_from(source, port)
            except (OSError, asyncio.TimeoutError):
                await asyncio.sleep(0.01)
                continue
            counts["connects"] += 1
            try:
                writer.write(PING)
                await writer.drain()
                line = await asyncio.wait_for(reader.readline(), GIVE_UP)
                counts["answered" if line == b"+PONG\r\n" else "unanswered"] += 1
            except (OSError, asyncio.TimeoutError):
                counts["unanswered"] += 1
            finally:
                writer.close()

    async def run():
        await asyncio.gather(*[client(sources[i % len(sources)]) for i in range(clients)])
    asyncio.run(run())
    results.put(counts)


def one_source(label, flooders, second, edit=None, rotate=False):
    """The flooding source (its addresses `flooders`) on the Redis decoy of a service of its own:
    500 clients reconnecting for 10 s, each sending PING at once, while `second` signs in twice a
    second. What the flood leaves in the store is the cost of one device that misbehaves.
    rotate: every connection from the next address, and `second` seen once before the flood."""
    seconds, processes, clients = 10, 4, 500
    flood = Pot(BUILD, {"redis": ONE_SOURCE_REDIS}, edit=edit)
    try:
        if rotate:
            asyncio.run(redis_sign_in(-1, ONE_SOURCE_REDIS, second))
            time.sleep(1.5)
        before = pot_dropped_rejected(flood)
        results = multiprocessing.Queue()
        until = time.time() + seconds
        procs = [multiprocessing.Process(target=_one_source_clients,
                                         args=(ONE_SOURCE_REDIS, flooders[p::processes] or flooders,
                                               clients // processes, until, results, rotate))
                 for p in range(processes)]
        for p in procs:
            p.start()

        async def signing_in():
            loop = asyncio.get_running_loop()
            start = loop.time()

            async def one(n):
                await asyncio.sleep(max(0, start + n / 2 - loop.time()))
                return await redis_sign_in(n, ONE_SOURCE_REDIS, second)
            return await asyncio.gather(*[one(n) for n in range(2 * seconds)])
        sign_ins = asyncio.run(signing_in())
        counts = [results.get() for _ in procs]
        for p in procs:
            p.join()
        dropped, rejected = (a - b for a, b in zip(pot_dropped_rejected(flood), before))
        settled_events(flood)
        listed = ", ".join(f"'{a}'" for a in flooders)
        kinds = flood.query("SELECT json_extract(data, '$.kind'), json_extract(data, '$.evidence'), count(*) "
                            f"FROM events WHERE json_extract(data, '$.sourceIp') IN ({listed}) GROUP BY 1, 2 "
                            "ORDER BY 3 DESC")
        stored = sum(n for _, _, n in kinds)
        rows = flood.query("SELECT json_extract(data, '$.kind'), json_extract(data, '$.evidence') FROM events "
                           f"WHERE json_extract(data, '$.sourceIp') = '{second}'")
        answered = {n for n, t in enumerate(sign_ins) if t is not None}
        recorded = signed_in(rows, r"username=\W*fast-(\d+)\b")
        total = {k: sum(c[k] for c in counts) for k in counts[0]}
        print(f"{label} flood: {total['connects']} connects, {total['answered']} answered, "
              f"{total['unanswered']} closed unanswered; service: {rejected} admission refusals, {dropped} dropped",
              flush=True)
        where = flooders[0] if len(flooders) == 1 else f"{len(flooders)} addresses"
        print(f"{label} stored from {where}: {stored} events (" +
              ", ".join(f"{n} {kind}{': ' + evidence if kind == 'protocol-error' else ''}"
                        for kind, evidence, n in kinds[:4]) + ")", flush=True)
        if rotate:
            incidents = flood.query(f"SELECT count(DISTINCT incident) FROM events WHERE "
                                    f"json_extract(data, '$.sourceIp') IN ({listed})")[0][0]
            start_ms = int((until - seconds) * 1000)
            windows = [0] * (seconds // 2)
            for (at,) in flood.query(f"SELECT at FROM events WHERE json_extract(data, '$.sourceIp') = '{second}'"):
                if 0 <= at - start_ms < seconds * 1000:
                    windows[(at - start_ms) // 2000] += 1
            print(f"{label} flood's incidents: {incidents}; second source's events by 2 s window: "
                  f"{' '.join(map(str, windows))}", flush=True)
        print(f"{label} second source: {len(answered)} of {len(sign_ins)} sign-ins answered, "
              f"{len(answered & recorded)} of them recorded ({len(recorded)} in all)   load {load()}", flush=True)
    finally:
        flood.close()


def add_addresses(addresses, verb="replace"):
    batch = "".join(f"addr {verb} {a}/128 dev lo{' nodad' if verb == 'replace' else ''}\n" for a in addresses)
    subprocess.run(["ip", "-6", "-batch", "-"], input=batch, text=True, check=True)


def at_loopback6(cfg):
    cfg["bindAddress"] = "::1"
    cfg["allowedNetworks"] = ["fd00::/64", "::1/128"]


def row_onesource(pot, server):
    print(f"# onesource: 500 clients from {ONE_SOURCE} reconnecting for 10 s, PING at once, while "
          f"{ONE_SOURCE_SECOND} signs in twice a second; load {load()}")
    one_source("onesource", [ONE_SOURCE], ONE_SOURCE_SECOND)


def row_onesource6(pot, server):
    print(f"# onesource6: 500 clients from {len(ONE_PREFIX)} addresses of fd00::/64 reconnecting for 10 s, PING at "
          f"once, while {ONE_PREFIX_SECOND} of the same /64 signs in twice a second; decoys at ::1; load {load()}")
    add_addresses(ONE_PREFIX + [ONE_PREFIX_SECOND])
    one_source("onesource6", ONE_PREFIX, ONE_PREFIX_SECOND, at_loopback6)


# The rotate6 row: the flooding device rotating through 2,000 addresses of the /64, one a
# connection; the holding device through 200, one silent connection a second each.
ROTATE_PREFIX = [f"fd00::1:{i + 1:x}" for i in range(2000)]
HOLD_PREFIX = [f"fd00::3:{i + 1:x}" for i in range(200)]
HOLD_ROUTER = 26580


def hold_rotating(addresses, port, stop, counts):
    """One silent connection to the port from each of the addresses in turn, 200 a second, each
    kept until the decoy lets it go."""
    held = []
    i = 0
    while not stop.is_set():
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        try:
            s.bind((addresses[i % len(addresses)], 0))
            s.connect(("::1", port))
            held.append(s)
            counts["connects"] += 1
        except OSError:
            s.close()
        i += 1
        if i % len(addresses) == 0:
            poll = select.poll()
            for c in held:
                poll.register(c, select.POLLIN)
            gone = {fd for fd, _ in poll.poll(0)}
            for c in [c for c in held if c.fileno() in gone]:
                counts["let go"] += 1
                c.close()
            held = [c for c in held if c.fileno() != -1]
        time.sleep(0.005)
    counts["held at the end"] = len(held)
    for c in held:
        c.close()


def router_sign_in(port, source, user):
    """A router sign-in as user: the status line of the answer, or None."""
    body = ('{"jsonrpc":"2.0","id":7,"method":"call","params":["00000000000000000000000000000000","session",'
            f'"login",{{"username":"{user}","password":"guess"}}]}}')
    request = (f"POST /ubus HTTP/1.1\r\nHost: [fd00::10]\r\nContent-Type: application/json\r\nConnection: close\r\n"
               f"Content-Length: {len(body)}\r\n\r\n{body}").encode()
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    try:
        s.settimeout(3)
        s.bind((source, 0))
        s.connect(("::1", port))
        s.sendall(request)
        reply = s.recv(4096)
        return reply.split(b"\r\n", 1)[0].decode() if reply else None
    except OSError:
        return None
    finally:
        s.close()


def router_signed_in(rows):
    """The numbers n of the stored events whose evidence names the router user b-web-<n>."""
    return {int(m.group(1)) for _, evidence in rows for m in [re.search(r"b-web-(\d+)\b", evidence or "")] if m}


def row_rotate6(pot, server):
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    print(f"# rotate6: 500 clients with a new address of fd00::/64 for every connection, over {len(ROTATE_PREFIX)}, "
          f"reconnecting for 10 s, PING at once, while {ONE_PREFIX_SECOND} of the same /64, seen once before, signs in "
          f"twice a second; decoys at ::1; load {load()}")
    # Thousands of addresses on the link slow the decoy road of the rows that follow (the flood row's
    # fresh PING took 100 ms instead of 4 with them left).
    add_addresses(ROTATE_PREFIX + HOLD_PREFIX + [ONE_PREFIX_SECOND])
    try:
        one_source("rotate6", ROTATE_PREFIX, ONE_PREFIX_SECOND, at_loopback6, rotate=True)
        rotate6_hold()
    finally:
        add_addresses(ROTATE_PREFIX + HOLD_PREFIX, "del")


def rotate6_hold():
    print(f"# rotate6 hold: a device rotating through {len(HOLD_PREFIX)} addresses of fd00::/64, one silent "
          f"connection a second each to the router decoy, kept, while {ONE_PREFIX_SECOND} sends 40 Redis and 40 router "
          f"sign-ins; load {load()}")
    hold = Pot(BUILD, {"redis": ONE_SOURCE_REDIS, "router": HOLD_ROUTER}, edit=at_loopback6)
    try:
        before = pot_dropped_rejected(hold)
        stop, counts = threading.Event(), {"connects": 0, "let go": 0}
        holder = threading.Thread(target=hold_rotating, args=(HOLD_PREFIX, HOLD_ROUTER, stop, counts))
        holder.start()
        time.sleep(4)
        redis, web = set(), set()
        for n in range(40):
            if asyncio.run(redis_sign_in(n, ONE_SOURCE_REDIS, ONE_PREFIX_SECOND)) is not None:
                redis.add(n)
            if router_sign_in(HOLD_ROUTER, ONE_PREFIX_SECOND, f"b-web-{n}") == "HTTP/1.1 200 OK":
                web.add(n)
            time.sleep(0.1)
        stop.set()
        holder.join()
        dropped, rejected = (a - b for a, b in zip(pot_dropped_rejected(hold), before))
        rows = settled_events(hold)
        recorded_web = router_signed_in(rows)
        recorded = signed_in(rows, r"username=\W*fast-(\d+)\b")
        print(f"rotate6 hold: {counts['connects']} silent connections made, {counts['let go']} let go by the decoy, "
              f"{counts['held at the end']} held at the end; service: {rejected} admission refusals, {dropped} dropped",
              flush=True)
        print(f"rotate6 hold second source: {len(redis)} of 40 Redis sign-ins answered, {len(redis & recorded)} of them "
              f"recorded; {len(web)} of 40 router sign-ins answered, {len(web & recorded_web)} of them recorded   "
              f"load {load()}", flush=True)
    finally:
        hold.close()


# The crowd6 row: one address of the /64 that runs 200 clients at once.
CROWD_SOURCE = "fd00::4:1"


def row_crowd6(pot, server):
    seconds, processes, clients, sign_ins = 24, 4, 200, 40
    print(f"# crowd6: {clients} clients from {CROWD_SOURCE} of fd00::/64 reconnecting for {seconds} s, PING at once, "
          f"while {ONE_PREFIX_SECOND} of the same /64 sends a Redis and a router sign-in every 0.5 s, {sign_ins} of "
          f"each; decoys at ::1; load {load()}")
    add_addresses([CROWD_SOURCE, ONE_PREFIX_SECOND])
    crowd = Pot(BUILD, {"redis": ONE_SOURCE_REDIS, "router": HOLD_ROUTER}, edit=at_loopback6)
    try:
        before = pot_dropped_rejected(crowd)
        results = multiprocessing.Queue()
        until = time.time() + seconds
        procs = [multiprocessing.Process(target=_one_source_clients,
                                         args=(ONE_SOURCE_REDIS, [CROWD_SOURCE], clients // processes, until, results))
                 for _ in range(processes)]
        for p in procs:
            p.start()
        # The second device starts once the crowd holds its places.
        time.sleep(1)

        async def signing_in():
            loop = asyncio.get_running_loop()
            start = loop.time()

            async def one(n):
                await asyncio.sleep(max(0, start + n / 2 - loop.time()))
                return await asyncio.gather(
                    redis_sign_in(n, ONE_SOURCE_REDIS, ONE_PREFIX_SECOND),
                    loop.run_in_executor(None, router_sign_in, HOLD_ROUTER, ONE_PREFIX_SECOND, f"b-web-{n}"))
            return await asyncio.gather(*[one(n) for n in range(sign_ins)])
        outcomes = asyncio.run(signing_in())
        counts = [results.get() for _ in procs]
        for p in procs:
            p.join()
        dropped, rejected = (a - b for a, b in zip(pot_dropped_rejected(crowd), before))
        rows = settled_events(crowd)
        kinds = crowd.query("SELECT json_extract(data, '$.kind'), json_extract(data, '$.evidence'), count(*) "
                            f"FROM events WHERE json_extract(data, '$.sourceIp') = '{CROWD_SOURCE}' GROUP BY 1, 2 "
                            "ORDER BY 3 DESC")
        total = {k: sum(c[k] for c in counts) for k in counts[0]}
        print(f"crowd6 crowd: {total['connects']} connects, {total['answered']} answered, "
              f"{total['unanswered']} closed unanswered; service: {rejected} admission refusals, {dropped} dropped",
              flush=True)
        print(f"crowd6 stored from {CROWD_SOURCE}: {sum(n for _, _, n in kinds)} events (" +
              ", ".join(f"{n} {kind}{': ' + evidence if kind == 'protocol-error' else ''}"
                        for kind, evidence, n in kinds[:4]) + ")", flush=True)
        took = sorted(t for t, _ in outcomes if t is not None)
        redis = {n for n, (t, _) in enumerate(outcomes) if t is not None}
        web = {n for n, (_, status) in enumerate(outcomes) if status == "HTTP/1.1 200 OK"}
        recorded = signed_in(rows, r"username=\W*fast-(\d+)\b")
        recorded_web = router_signed_in(rows)
        p50 = f"p50 {statistics.median(took) * 1000:.0f} ms, longest {took[-1] * 1000:.0f} ms" if took else "none"
        print(f"crowd6 second source: {len(redis)} of {sign_ins} Redis sign-ins answered ({p50}), "
              f"{len(redis & recorded)} of them recorded; {len(web)} of {sign_ins} router sign-ins answered, "
              f"{len(web & recorded_web)} of them recorded   load {load()}", flush=True)
    finally:
        crowd.close()
        add_addresses([CROWD_SOURCE], "del")


# The turn row's web decoys, every decoy enabled on its catalog ports: module id, port, and the
# target of a request its real client sends first (on a shared port, one that its route takes).
TURN_WEB = [
    ("router", 80, "/"),
    ("dvr", 80, "/ISAPI/System/deviceInfo"),
    ("camera", 8080, "/"),
    ("onvif", 8080, "/onvif/device_service"),
    ("jenkins", 8080, "/api/json"),
    ("nas", 5000, "/webapi/query.cgi?api=SYNO.API.Info&version=1&method=query"),
    ("docker-api", 2375, "/_ping"),
    ("elasticsearch", 9200, "/"),
    ("spark", 6066, "/"),
    ("gitea", 3000, "/api/v1/version"),
    ("hadoop-yarn", 8088, "/ws/v1/cluster/info"),
]
# The decoys touched before each PING of the turn row: they speak first; the client reads their
# greeting and leaves.
TURN_OTHERS = [("ftp", 21), ("smtp", 25), ("vnc", 5900), ("ssh", 22), ("telnet", 23)]
TURN_REDIS = 6379
# Time between requests: one source's 16 worker starts a second stay out of reach.
TURN_GAP = 0.08


def web_request(target):
    return f"GET {target} HTTP/1.1\r\nHost: 192.0.2.10\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n".encode()


def greeting(port):
    """A client that reads what the decoy says first and leaves."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        if not s.recv(256):
            raise RuntimeError(f"port {port} said nothing")


def every_decoy():
    """The service with every decoy enabled on its catalog ports, once its listeners and waiting
    workers have settled."""
    pot = Pot(BUILD, None)
    time.sleep(5)
    return pot


def repeated(measure, rounds):
    figures = []
    for _ in range(rounds):
        figures.append(measure())
        time.sleep(TURN_GAP)
    return statistics.median(figures)


def row_turn(_pot, _server, rounds=20):
    pot = every_decoy()
    try:
        print(f"# turn: every web decoy's request in turn, {rounds} rounds, against the same request repeated "
              f"{rounds} times; first byte p50; load {load()}", flush=True)
        turns = {module: [] for module, _, _ in TURN_WEB}
        for _ in range(rounds):
            for module, port, target in TURN_WEB:
                turns[module].append(http_request(port, web_request(target), None)[0])
                time.sleep(TURN_GAP)
        worst = 0.0
        for module, port, target in TURN_WEB:
            again = repeated(lambda: http_request(port, web_request(target), None)[0], rounds)
            in_turn = statistics.median(turns[module])
            worst = max(worst, in_turn / again)
            print(f"turn  {module:14} in turn p50 {in_turn * 1000:7.2f} ms   repeated p50 {again * 1000:7.2f} ms   "
                  f"ratio {in_turn / again:4.1f}x   load {load()}", flush=True)
        print(f"turn  {'web decoys':14} largest ratio {worst:4.1f}x", flush=True)
        pings = []
        for _ in range(rounds):
            for _module, port in TURN_OTHERS:
                greeting(port)
                time.sleep(TURN_GAP)
            pings.append(ping_session(TURN_REDIS))
            time.sleep(TURN_GAP)
        after, again = statistics.median(pings), repeated(lambda: ping_session(TURN_REDIS), rounds)
        print(f"turn  {'redis PING':14} after 5 others p50 {after * 1000:7.2f} ms   repeated p50 {again * 1000:7.2f} ms   "
              f"ratio {after / again:4.1f}x   load {load()}", flush=True)
    finally:
        pot.close()


def idle_memory(pot):
    """The service's proportional memory and its workers' (origins and waiting copies), in MiB."""
    own = 0
    for line in open(f"/proc/{pot.proc.pid}/smaps_rollup"):
        if line.startswith("Pss:"):
            own = int(line.split()[1]) / 1024
    count, _rss, pss = pot.workers_resident()
    return own, count, pss


IDLE_SECONDS = 150


def row_idle(_pot, _server):
    pot = every_decoy()
    try:
        print(f"# idle: proportional memory at rest, every decoy enabled; load {load()}", flush=True)
        for label in ("before any session", "after every decoy once"):
            if label != "before any session":
                for module, port, target in TURN_WEB:
                    http_request(port, web_request(target), None)[0]
                    time.sleep(TURN_GAP)
                for _module, port in TURN_OTHERS:
                    greeting(port)
                    time.sleep(TURN_GAP)
                ping_session(TURN_REDIS)
                time.sleep(10)
            own, count, workers = idle_memory(pot)
            print(f"idle  {label:24} service {own:6.1f} MiB   {count:2} waiting workers and origins {workers:6.1f} MiB   "
                  f"together {own + workers:6.1f} MiB   load {load()}", flush=True)
        # Waiting workers and origins are replaced before their sessionSeconds (120) end them.
        before, start = pot.cpu_seconds(), time.monotonic()
        time.sleep(IDLE_SECONDS)
        busy = (pot.cpu_seconds() - before) / (time.monotonic() - start)
        print(f"idle  {'processor time':24} {busy * 1000:6.1f} ms a second at rest, service and workers, over "
              f"{IDLE_SECONDS} s   load {load()}", flush=True)
    finally:
        pot.close()


def pot_dropped_rejected(pot):
    status = pot.api("GET", "status")
    return status["dropped"], status["workerCoverage"]["rejected"]


ROWS = {"rate": row_rate, "cpu": row_cpu, "pong": row_pong, "http": row_http, "web": row_web, "flood": row_flood,
        "events": row_events, "fast": row_fast, "onesource": row_onesource,
        "onesource6": row_onesource6, "rotate6": row_rotate6, "crowd6": row_crowd6, "turn": row_turn,
        "idle": row_idle}
BUILD = ""


def main():
    global BUILD
    BUILD = os.path.abspath(sys.argv[1])
    rows = sys.argv[2:] or list(ROWS)
    for r in rows:
        if r not in ROWS:
            raise SystemExit(f"unknown row {r!r}; rows: {' '.join(ROWS)}")
    print(f"session_cost: {os.cpu_count()} processors, load {open('/proc/loadavg').read().strip()}")
    server = RedisServer(REDIS_SERVER)
    pot = None
    try:
        decoys = {"redis": REDIS_DECOY, "router": ROUTER_DECOY}
        # The web decoys' waiting workers only while their row runs.
        if "web" in rows:
            decoys.update({module: port for module, port, _, _ in WEB_DECOYS})
        pot = Pot(BUILD, decoys)
        # The first sessions meet a service that has just booted its waiting workers.
        ping_session(REDIS_DECOY)
        http_request(ROUTER_DECOY, ROUTER_REQUEST)
        time.sleep(1)
        for r in rows:
            ROWS[r](pot, server)
    finally:
        if pot:
            pot.close()
        server.close()


if __name__ == "__main__":
    main()
