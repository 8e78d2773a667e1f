"""Decoy capacity of the real service under a scan and a burst: vellastone-pot runs on a fresh
data directory and real clients come from several loopback addresses, so run it in the private
network namespace:

    scripts/netns-run.sh /usr/bin/python3 bench/capacity/capacity_bench.py build [figure ...]

Figures (all of them when none is named):
  burst100, burst1000  100 or 1,000 Redis sessions at once from 8 sources, each signing in 20
                       times: sessions served and refused, events expected and recorded (of the
                       served sessions), events per second, the service's dropped count, and the
                       rate of plain one-row inserts into a database beside it for comparison
  status               the status call's median time with 8 workers busy and 64 clients
                       connected, against idle
  trickle              8 connections trickling one byte a second from 2 sources to SMB, an HTTP
                       decoy and MQTT, while a third source asks each decoy 5 times
  nmap                 nmap -sV over every enabled decoy port at once from one address, and each
                       port alone: how many ports it names
"""
import asyncio
import http.client
import json
import os
import re
import socket
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "decoyroad"))
from pot import counted_burst, open_from, plain_insert_rate, redis_sign_ins  # noqa: E402

SOURCES = [f"127.0.0.{i}" for i in range(2, 10)]
REDIS_PORT = 16379
SIGN_INS = 20  # each burst session's AUTH commands; with the connection, 21 events


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=60):
        super().__init__("service", timeout=timeout)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


class Pot:
    """One vellastone-pot on a data directory of its own."""

    def __init__(self, build, root):
        self.build = build
        self.data = os.path.join(root, "data")
        self.proc = None

    def start(self):
        env = dict(os.environ, VELLASTONE_DISABLE_UPDATE_CHECKS="1", TMPDIR=os.path.dirname(self.data))
        self.proc = subprocess.Popen([os.path.join(self.build, "bin", "vellastone-pot"), "--data", self.data],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        line = self.proc.stdout.readline().strip()
        if line != "Vellastone monitoring service is running.":
            raise SystemExit(f"the service did not start: {line!r}")

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(timeout=60)
            self.proc = None

    def api(self, method, path, body=None):
        c = UnixHTTPConnection(os.path.join(self.data, "service.sock"))
        c.request(method, path, body=None if body is None else json.dumps(body),
                  headers={"Content-Type": "application/json"})
        r = c.getresponse()
        text = r.read()
        c.close()
        return r.status, json.loads(text) if text else None

    def enable(self, decoys=None):
        """Onboards the configuration; decoys maps ids to endpoints, None keeps the defaults."""
        _, cfg = self.api("GET", "/api/v1/config")
        cfg["onboarded"] = True
        if decoys is not None:
            for m in cfg["modules"]:
                m["enabled"] = m["id"] in decoys
                if m["enabled"]:
                    m["endpoints"] = [{"transport": t, "port": p} for t, p in decoys[m["id"]]]
        status, body = self.api("PUT", "/api/v1/config", cfg)
        if status != 200:
            raise SystemExit(f"onboarding failed: {status} {body}")
        return body

    def db(self):
        c = sqlite3.connect(f"file:{self.data}/brellow.db?mode=ro", uri=True, timeout=30)
        return c

    def event_count(self):
        with self.db() as c:
            return c.execute("SELECT count(*) FROM events").fetchone()[0]

    def status(self):
        return self.api("GET", "/api/v1/status")[1]


def burst(build, sessions):
    with tempfile.TemporaryDirectory(prefix="vs-capacity-") as root:
        pot = Pot(build, root)
        pot.start()
        try:
            pot.enable({"redis": [("tcp", REDIS_PORT)]})
            before = pot.status()["dropped"]

            async def run():
                tasks = [redis_sign_ins(n, SOURCES[n % len(SOURCES)], REDIS_PORT, SIGN_INS, 90) for n in range(sessions)]
                return await asyncio.gather(*tasks)

            outcomes, counts, started, _ = counted_burst(pot.event_count, run)
            last = counts[-1][1]
            first_time = next((t for t, n in counts if n > 0), started)
            finish = counts[-1][0]
            served = {n for n, o in enumerate(outcomes) if o == "served"}
            per_session = {}
            with pot.db() as c:
                rows = c.execute("SELECT json_extract(data, '$.sessionId'), json_extract(data, '$.kind'), "
                                 "json_extract(data, '$.evidence') FROM events").fetchall()
            marker = {}
            for sid, kind, evidence in rows:
                per_session[sid] = per_session.get(sid, 0) + 1
                m = re.search(r"username=\W*bench-(\d+)", evidence or "")
                if m:
                    marker[sid] = int(m.group(1))
            recorded = {}
            for sid, n in marker.items():
                recorded[n] = per_session[sid]
            expected = len(served) * (SIGN_INS + 1)
            got = sum(recorded.get(n, 0) for n in served)
            complete = sum(1 for n in served if recorded.get(n, 0) == SIGN_INS + 1)
            status = pot.status()
            return {
                "sessions": sessions,
                "served": len(served),
                "refused": outcomes.count("refused"),
                "partial": outcomes.count("partial"),
                "served sessions with every event": complete,
                "events expected": expected,
                "events recorded": got,
                "events in store": last,
                "events/s": round(last / max(finish - first_time, 1e-3)),
                "dropped": status["dropped"] - before,
                "admission refusals": status["workerCoverage"]["rejected"],
                "plain one-row inserts/s": round(plain_insert_rate(root)),
                "seconds": round(finish - started, 1),
            }
        finally:
            pot.stop()


MQTT_CONNECT = bytes([0x10, 0x10, 0, 4]) + b"MQTT" + bytes([4, 2, 0, 60, 0, 4]) + b"test"

# The status figure's chatty clients: decoy, port, what opens the session, what each round sends.
CHATTY = [
    ("redis", REDIS_PORT, b"", b"PING\r\n"),
    ("mqtt", 11883, MQTT_CONNECT, bytes([0xC0, 0])),
    ("telnet", 12323, b"", b"\r\n"),
]


async def history(sessions):
    await asyncio.gather(*[redis_sign_ins(n, SOURCES[n % 8], REDIS_PORT, SIGN_INS, 60) for n in range(sessions)])


def status_figure(build):
    with tempfile.TemporaryDirectory(prefix="vs-capacity-") as root:
        pot = Pot(build, root)
        pot.start()
        try:
            pot.enable({decoy: [("tcp", port)] for decoy, port, _, _ in CHATTY})
            # Some stored history, so that the status call's counts have rows to count.
            asyncio.run(history(200))
            time.sleep(3)

            def timed(rounds=60):
                out = []
                for _ in range(rounds):
                    t = time.perf_counter()
                    pot.api("GET", "/api/v1/status")
                    out.append(time.perf_counter() - t)
                    time.sleep(0.02)
                return statistics.median(out)

            idle = timed()
            stop = False

            async def chatty(n):
                # A client that keeps its session busy: a message every 50 ms, reconnecting when the
                # decoy ends the session.
                _, port, opening, message = CHATTY[n % len(CHATTY)]
                while not stop:
                    try:
                        reader, writer = await open_from(SOURCES[n % 8], port)
                        if opening:
                            writer.write(opening)
                        while not stop:
                            writer.write(message)
                            await writer.drain()
                            if not await asyncio.wait_for(reader.read(4096), 30):
                                break
                            await asyncio.sleep(0.05)
                        writer.close()
                    except (OSError, asyncio.TimeoutError):
                        await asyncio.sleep(0.05)

            async def loaded():
                nonlocal stop
                clients = [asyncio.create_task(chatty(n)) for n in range(64)]
                await asyncio.sleep(3)
                loop = asyncio.get_running_loop()
                busy = await loop.run_in_executor(None, lambda: pot.status()["workerCoverage"]["activeWorkers"])
                median = await loop.run_in_executor(None, timed)
                stop = True
                await asyncio.gather(*clients, return_exceptions=True)
                return median, busy

            load, busy = asyncio.run(loaded())
            return {"idle ms": round(idle * 1000, 2), "loaded ms": round(load * 1000, 2),
                    "workers busy": busy, "ratio": round(load / idle, 2)}
        finally:
            pot.stop()


# An SMB2 NEGOTIATE request for dialects 2.0.2 and 2.1, in its NetBIOS session frame.
SMB_NEGOTIATE = (lambda m: struct.pack(">I", len(m)) + m)(
    b"\xfeSMB" + struct.pack("<HHIHHIIQIIQ", 64, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0) + b"\0" * 16 +
    struct.pack("<HHHHI", 36, 2, 1, 0, 0) + b"\x11" * 16 + struct.pack("<QHH", 0, 0x0202, 0x0210))

TRICKLE = {
    # decoy: (endpoint port, first message, what an answer starts with)
    "smb": (445, SMB_NEGOTIATE, b"\x00"),
    "elasticsearch": (9200, b"GET / HTTP/1.0\r\n\r\n", b"HTTP/"),
    "mqtt": (1883, MQTT_CONNECT, b"\x20"),
}


def trickle(build):
    results = {}
    with tempfile.TemporaryDirectory(prefix="vs-capacity-") as root:
        pot = Pot(build, root)
        pot.start()
        try:
            pot.enable({d: [("tcp", port)] for d, (port, _, _) in TRICKLE.items()})
            for decoy, (port, message, answer) in TRICKLE.items():

                async def trickler(source, stop):
                    try:
                        reader, writer = await open_from(source, port)
                        for b in message * 100:
                            if stop.is_set():
                                break
                            writer.write(bytes([b]))
                            await writer.drain()
                            await asyncio.sleep(1)
                        writer.close()
                    except (OSError, asyncio.TimeoutError):
                        pass

                async def asker():
                    started = time.monotonic()
                    try:
                        reader, writer = await open_from("127.0.0.20", port)
                        writer.write(message)
                        await writer.drain()
                        data = await asyncio.wait_for(reader.read(64), 30)
                        writer.close()
                        return data.startswith(answer), time.monotonic() - started
                    except (OSError, asyncio.TimeoutError):
                        return False, time.monotonic() - started

                async def run():
                    stop = asyncio.Event()
                    tricklers = [asyncio.create_task(trickler(SOURCES[i % 2], stop)) for i in range(8)]
                    await asyncio.sleep(3)
                    asks = []
                    for _ in range(5):
                        asks.append(await asker())
                        await asyncio.sleep(1)
                    stop.set()
                    await asyncio.gather(*tricklers)
                    return asks

                asks = asyncio.run(run())
                served = [t for ok, t in asks if ok]
                results[decoy] = {"asked": len(asks), "served": len(served),
                                  "median s": round(statistics.median(served), 2) if served else None,
                                  "longest s": round(max(served), 2) if served else None}
            results["admission refusals"] = pot.status()["workerCoverage"]["rejected"]
        finally:
            pot.stop()
    return results


def nmap_named(output):
    """Port -> service name as nmap reports it ('tcpwrapped', or ending in '?' when unsure)."""
    out = {}
    for line in output.splitlines():
        m = re.match(r"^(\d+)/tcp\s+open\s+(\S+)", line)
        if m:
            out[int(m.group(1))] = m.group(2)
    return out


def is_named(service):
    return service not in ("tcpwrapped", "unknown") and not service.endswith("?")


def nmap_figure(build):
    with tempfile.TemporaryDirectory(prefix="vs-capacity-") as root:
        pot = Pot(build, root)
        pot.start()
        try:
            cfg = pot.enable()
            ports = sorted({e["port"] for m in cfg["modules"] if m["enabled"]
                            for e in m["endpoints"] if e["transport"] != "udp"})
            time.sleep(1)
            started = time.monotonic()
            scan = subprocess.run(["nmap", "-sV", "-Pn", "-n", "-p", ",".join(map(str, ports)), "127.0.0.1"],
                                  capture_output=True, text=True, timeout=1800).stdout
            together_seconds = time.monotonic() - started
            together = nmap_named(scan)
            refusals = pot.status()["workerCoverage"]["rejected"]
            alone = {}
            for p in ports:
                out = subprocess.run(["nmap", "-sV", "-Pn", "-n", "-p", str(p), "127.0.0.1"],
                                     capture_output=True, text=True, timeout=600).stdout
                alone.update(nmap_named(out))
            same = [p for p in ports if together.get(p) == alone.get(p) and is_named(alone.get(p, "?"))]
            return {
                "ports": len(ports),
                "named at once": sum(1 for p in ports if is_named(together.get(p, "?"))),
                "named alone": sum(1 for p in ports if is_named(alone.get(p, "?"))),
                "named at once as when alone": len(same),
                "tcpwrapped at once": [p for p in ports if together.get(p) == "tcpwrapped"],
                "differ": {p: [together.get(p), alone.get(p)] for p in ports if together.get(p) != alone.get(p)},
                "admission refusals": refusals,
                "scan seconds": round(together_seconds, 1),
            }
        finally:
            pot.stop()


def main():
    build = os.path.abspath(sys.argv[1])
    figures = sys.argv[2:] or ["burst100", "burst1000", "status", "trickle", "nmap"]
    runners = {
        "burst100": lambda: burst(build, 100),
        "burst1000": lambda: burst(build, 1000),
        "status": lambda: status_figure(build),
        "trickle": lambda: trickle(build),
        "nmap": lambda: nmap_figure(build),
    }
    for name in figures:
        print(json.dumps({name: runners[name]()}), flush=True)


if __name__ == "__main__":
    main()
