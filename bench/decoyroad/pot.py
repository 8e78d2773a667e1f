"""The real service for the decoy road benchmarks: vellastone-pot on a fresh data directory,
onboarded with chosen decoys on chosen loopback ports, driven with curl over its API socket.
Run the benchmarks in the private network namespace (scripts/netns-run.sh)."""
import asyncio
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time


def process_stats():
    """Every process now: {pid: (parent pid, [utime, stime, cutime, cstime] in clock ticks)}."""
    stats = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fields = open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()
            stats[int(entry)] = (int(fields[1]), [int(f) for f in fields[11:15]])
        except (OSError, IndexError, ValueError):
            continue
    return stats


def counted_burst(event_count, clients):
    """Runs the clients (a coroutine function) while a thread of its own counts the stored events
    until the count stays still for 3 s after them: (outcomes, [(time, count)], start, clients' end)."""
    counts = []
    done = threading.Event()

    def count():
        last, still = -1, None
        while True:
            n = event_count()
            now = time.monotonic()
            if n != last:
                counts.append((now, n))
                last, still = n, now
            if done.is_set() and now - still > 3:
                return
            time.sleep(0.02)

    started = time.monotonic()
    counter = threading.Thread(target=count)
    counter.start()
    outcomes = asyncio.run(clients())
    clients_done = time.monotonic()
    done.set()
    counter.join()
    return outcomes, counts, started, clients_done


class Pot:
    def __init__(self, build, decoys, root=None, edit=None):
        """decoys: {module id: port, or (transport, port)}, every other decoy disabled; None keeps
        the default decoys.
        root: the folder of an earlier Pot's data directory to start on again (kept at close).
        edit: called with the configuration before it is applied (a bind address of ::1 is
        waited on at ::1)."""
        self.keep = root is not None
        self.root = root or tempfile.mkdtemp(prefix="vs-decoyroad-")
        self.data = os.path.join(self.root, "data")
        env = dict(os.environ, VELLASTONE_DISABLE_UPDATE_CHECKS="1")
        self.proc = subprocess.Popen([os.path.join(build, "bin", "vellastone-pot"), "--data", self.data],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        line = self.proc.stdout.readline().strip()
        if line != "Vellastone monitoring service is running.":
            raise RuntimeError("the service did not start: " + line)
        cfg = self.api("GET", "config")
        if not cfg["onboarded"] or decoys is not None or edit:
            cfg["onboarded"] = True
            if edit:
                edit(cfg)
            for m in cfg["modules"]:
                if decoys is not None:
                    m["enabled"] = m["id"] in decoys
                    if m["enabled"]:
                        endpoint = decoys[m["id"]]
                        transport, port = endpoint if isinstance(endpoint, tuple) else ("tcp", endpoint)
                        m["endpoints"] = [{"transport": transport, "port": port}]
            self.api("PUT", "config", cfg)
        self.ports = sorted({e["port"] for m in cfg["modules"] if m["enabled"] for e in m.get("endpoints", [])
                             if e["transport"] != "udp"})
        for port in self.ports:
            wait_listening(port, "::1" if cfg["bindAddress"] == "::1" else "127.0.0.1")

    def api(self, method, path, body=None):
        args = ["curl", "-sS", "--fail-with-body", "-X", method, "--unix-socket",
                os.path.join(self.data, "service.sock"), "http://service/api/v1/" + path]
        if body is not None:
            args += ["-H", "Content-Type: application/json", "--data-binary", "@-"]
        out = subprocess.run(args, input=None if body is None else json.dumps(body), capture_output=True, text=True,
                             timeout=60)
        if out.returncode != 0:
            raise RuntimeError(f"{method} {path}: {out.stdout} {out.stderr}")
        return json.loads(out.stdout) if out.stdout.strip() else None

    def cpu_seconds(self):
        """Processor time of the service and of its workers: the reaped ones, and the running ones
        with what they reaped; an origin's copies, which it reaps itself, are counted the same."""
        stats = {pid: (parent, sum(ticks)) for pid, (parent, ticks) in process_stats().items()}
        children = {p for p, (parent, _) in stats.items() if parent == self.proc.pid}
        ticks = sum(t for p, (parent, t) in stats.items()
                    if p == self.proc.pid or p in children or parent in children)
        return ticks / os.sysconf("SC_CLK_TCK")

    def resident_mib(self):
        for line in open(f"/proc/{self.proc.pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
        return 0.0

    def workers_resident(self):
        """The service's worker processes now (at idle: the origins and the copies booted ahead,
        waiting for a session), as their number and their memory together in MiB: resident, and
        proportional (a page shared by n processes counts 1/n in each), since a copy shares most
        of its pages with its origin."""
        parents = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                parents[int(entry)] = int(open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
        children = {p for p, parent in parents.items() if parent == self.proc.pid}
        workers = children | {p for p, parent in parents.items() if parent in children}
        count, rss, pss = 0, 0, 0
        for pid in workers:
            try:
                for line in open(f"/proc/{pid}/smaps_rollup"):
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
                count += 1
            except (OSError, IndexError, ValueError):
                continue
        return count, rss / 1024, pss / 1024

    def query(self, sql):
        """The rows of one query on the service's database, read while it runs."""
        c = sqlite3.connect(f"file:{self.data}/brellow.db?mode=ro", uri=True, timeout=30)
        try:
            return c.execute(sql).fetchall()
        finally:
            c.close()

    def event_count(self):
        return self.query("SELECT count(*) FROM events")[0][0]

    def memory(self):
        """The service's resident memory in KiB, whole and in parts, from /proc/<pid>/smaps."""
        return resident_parts(self.proc.pid)

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)


def resident_parts(pid):
    """Resident KiB of a process by kind: the program's and the libraries' file pages, their
    written (relocated or data) pages, the main heap, malloc's thread arenas, thread stacks and
    the other anonymous memory (blocks malloc maps on their own among them) and other mapped files
    (the database's shared index)."""
    maps = []
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                start, end = (int(x, 16) for x in head[0].split("-"))
                maps.append({"start": start, "end": end, "perms": head[1], "path": head[5] if len(head) > 5 else ""})
            elif head[0] in ("Rss:", "Anonymous:"):
                maps[-1][head[0][:-1]] = int(head[1])
    exe = os.readlink(f"/proc/{pid}/exe")
    parts = dict.fromkeys(["total", "program file pages", "program written pages", "library file pages",
                           "library written pages", "heap", "thread arenas", "thread stacks", "other anonymous", "other files"], 0)
    for i, m in enumerate(maps):
        rss, anon = m.get("Rss", 0), m.get("Anonymous", 0)
        parts["total"] += rss
        size = (m["end"] - m["start"]) // 1024
        after = maps[i + 1] if i + 1 < len(maps) else None
        before = maps[i - 1] if i else None
        if m["path"].startswith("/") and not m["path"].startswith("/dev/"):
            if m["path"] == exe or ".so" in m["path"]:
                own = "program" if m["path"] == exe else "library"
                parts[own + " file pages"] += rss - anon
                parts[own + " written pages"] += anon
            else:
                parts["other files"] += rss
        elif m["path"] == "[heap]":
            parts["heap"] += rss
        elif m["path"] == "" and after and after["perms"] == "---p" and after["start"] == m["end"] and \
                (after["end"] - m["start"]) == 64 << 20:
            # A thread arena: 64 MiB reserved, the used part at its start.
            parts["thread arenas"] += rss
        elif m["path"] == "" and before and before["perms"] == "---p" and before["end"] == m["start"] and \
                (before["end"] - before["start"]) == 4096 and size >= 128:
            # A thread stack above its guard page.
            parts["thread stacks"] += rss
        else:
            parts["other anonymous"] += rss
    return parts


def wait_listening(port, host="127.0.0.1", seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            socket.create_connection((host, port), timeout=1).close()
            time.sleep(0.3)
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def load():
    """The machine's load averages, as /proc/loadavg gives them."""
    return " ".join(open("/proc/loadavg").read().split()[:3])


async def open_from(source, port, timeout=10):
    """An asyncio connection to the loopback port from the loopback address source: 127.0.0.1
    from an IPv4 address, ::1 from an IPv6 one."""
    v6 = ":" in source
    sock = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    sock.bind((source, 0))
    loop = asyncio.get_running_loop()
    await asyncio.wait_for(loop.sock_connect(sock, ("::1" if v6 else "127.0.0.1", port)), timeout)
    return await asyncio.open_connection(sock=sock)


async def redis_sign_ins(n, source, port, sign_ins, wait):
    """One Redis session that signs in sign_ins times as user bench-<n>: "served" when every reply
    came, "refused" when none did, else "partial"."""
    script = "".join(f"AUTH bench-{n} guess{i}\r\n" for i in range(sign_ins)).encode()
    replies = 0
    try:
        reader, writer = await open_from(source, port)
    except (OSError, asyncio.TimeoutError):
        return "refused"
    try:
        writer.write(script)
        await writer.drain()
        deadline = time.monotonic() + wait
        while replies < sign_ins:
            line = await asyncio.wait_for(reader.readline(), max(0.1, deadline - time.monotonic()))
            if not line:
                break
            replies += 1
    except (OSError, asyncio.TimeoutError):
        pass
    finally:
        writer.close()
    if replies == sign_ins:
        return "served"
    return "refused" if replies == 0 else "partial"


def plain_insert_rate(directory, rows=2000):
    """One-row inserts, each its own transaction, into a database with the service's settings: the
    anchor for the rate at which the service stores events."""
    path = os.path.join(directory, "plain.db")
    c = sqlite3.connect(path, isolation_level=None)
    c.execute("PRAGMA journal_mode=WAL")
    c.execute("CREATE TABLE t(id TEXT PRIMARY KEY, at INTEGER, data TEXT)")
    payload = "x" * 600
    start = time.perf_counter()
    for i in range(rows):
        c.execute("INSERT INTO t VALUES(?, ?, ?)", (f"{i:024x}", i, payload))
    elapsed = time.perf_counter() - start
    c.close()
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    return rows / elapsed
