"""Events through the real service: a burst of Redis sessions at once (1,000 unless told) from 8
loopback sources, each signing in 20 times (21 events a session with its connection), and in the
same run the rate of plain one-row inserts, each its own transaction, into a database beside it.
Prints the load, the events stored per second (from the first stored event to the last), the
sessions whose every event was stored, the service's dropped count, how long the store went on
after the last client was answered, and the anchor.

    scripts/netns-run.sh /usr/bin/python3 bench/decoyroad/events_burst.py build [sessions] [runs]
"""
import asyncio
import os
import re
import sys
import time

from pot import Pot, counted_burst, load, plain_insert_rate, redis_sign_ins

SOURCES = [f"127.0.0.{i}" for i in range(2, 10)]
REDIS_PORT = 16379
SIGN_INS = 20


def burst(build, sessions):
    pot = Pot(build, {"redis": REDIS_PORT})
    try:
        before = pot.api("GET", "status")
        loads = [load()]

        async def run():
            return await asyncio.gather(*[redis_sign_ins(n, SOURCES[n % len(SOURCES)], REDIS_PORT, SIGN_INS, 90)
                                          for n in range(sessions)])

        outcomes, counts, started, clients_done = counted_burst(pot.event_count, run)
        stored = counts[-1][1]
        first = next((t for t, n in counts if n > 0), started)
        finish = counts[-1][0]
        served = {n for n, o in enumerate(outcomes) if o == "served"}

        # A session's events carry its id; its sign-ins name the user bench-<n>.
        per_session, user = {}, {}
        for sid, evidence in pot.query("SELECT json_extract(data, '$.sessionId'), json_extract(data, '$.evidence') "
                                       "FROM events"):
            per_session[sid] = per_session.get(sid, 0) + 1
            m = re.search(r"username=\W*bench-(\d+)", evidence or "")
            if m:
                user[sid] = int(m.group(1))
        sign_ins = pot.query("SELECT count(*) FROM events WHERE json_extract(data, '$.kind')='authentication'")[0][0]
        recorded = {n: per_session[sid] for sid, n in user.items()}
        after = pot.api("GET", "status")
        loads.append(load())
        return {
            "sessions": sessions,
            "served": len(served),
            "refused": outcomes.count("refused"),
            "partial": outcomes.count("partial"),
            "served sessions with every event": sum(1 for n in served if recorded.get(n, 0) == SIGN_INS + 1),
            "events expected": len(served) * (SIGN_INS + 1),
            "events recorded": sum(recorded.get(n, 0) for n in served),
            "sign-ins recorded": sign_ins,
            "events in store": stored,
            "events/s": round(stored / max(finish - first, 1e-3)),
            "dropped": after["dropped"] - before["dropped"],
            "admission refusals": after["workerCoverage"]["rejected"],
            "plain one-row inserts/s": round(plain_insert_rate(pot.root)),
            "seconds": round(finish - started, 1),
            # How long the store went on after the last client was answered: near 0 while the
            # collector keeps up with the sessions, whose pace then sets the rate.
            "store behind the clients": round(max(0.0, finish - clients_done), 2),
            "load": loads,
        }
    finally:
        pot.close()


def main():
    build = os.path.abspath(sys.argv[1])
    sessions = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    for _ in range(runs):
        r = burst(build, sessions)
        print(f"events through the service, {sessions}-session burst: {r['events/s']:6d} events/s   "
              f"plain one-row inserts {r['plain one-row inserts/s']:6d}/s   "
              f"ratio {r['events/s'] / max(r['plain one-row inserts/s'], 1):.2f}   "
              f"stored {r['events recorded']}/{r['events expected']} (sign-ins {r['sign-ins recorded']}), "
              f"{r['served sessions with every event']}/{r['served']} sessions whole, dropped {r['dropped']}, "
              f"{r['seconds']} s, the store {r['store behind the clients']} s behind the clients   load {r['load'][0]} -> {r['load'][1]}", flush=True)


if __name__ == "__main__":
    main()
