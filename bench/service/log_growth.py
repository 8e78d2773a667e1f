"""What a reader that holds the database's write-ahead log costs in room: the real service takes a
steady stream of Redis sign-ins (a connection and an attempt each, two events), first with
nobody else on the database, then while a sqlite3 process holds a read transaction of it, as a
backup does; the growth of the write-ahead log and of the database file per stored event, for
each. Run it in the private network namespace:

    scripts/netns-run.sh /usr/bin/python3 bench/service/log_growth.py build [seconds] [rate]

Each phase lasts `seconds` (60 unless given) at `rate` sign-ins a second (30 unless given). The
reader's phase prints the log's size every 15 s; after it, the time the log took to be cut back
once the reader let go. The events that the service held in memory at a phase's end count as
stored in neither phase's figure.
"""
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "decoyroad"))
from pot import Pot, load  # noqa: E402

PORT = 16379


def sign_ins(seconds, rate, name, answers):
    """Sign-ins as name-0, name-1 and on, paced to rate a second for the given seconds; each
    reply's first line goes to answers."""
    started = time.monotonic()
    i = 0
    while time.monotonic() - started < seconds:
        time.sleep(max(0.0, started + i / rate - time.monotonic()))
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
                s.sendall(f"AUTH {name}-{i} guess\r\n".encode())
                reply = b""
                while b"\r\n" not in reply and (chunk := s.recv(256)):
                    reply += chunk
                answers.append(reply.split(b"\r\n", 1)[0].decode(errors="replace"))
        except OSError as err:
            answers.append(str(err))
        i += 1


def sizes(data):
    """The sizes of the database file and of its write-ahead log, in bytes."""
    def size(name):
        try:
            return os.path.getsize(os.path.join(data, name))
        except OSError:
            return 0
    return size("brellow.db"), size("brellow.db-wal")


def stored(pot):
    """(events stored, events held in memory, events lost, events dropped) by the status reply."""
    st = pot.api("GET", "status")
    storage = st["eventStorage"]
    return st["stats"]["events"], storage["held"], storage["lost"], st["dropped"]


def phase(pot, seconds, rate, name, watch=None):
    """Runs one phase of sign-ins: (events stored in it, database growth, log growth, answers)."""
    db0, wal0 = sizes(pot.data)
    events0 = stored(pot)[0]
    answers = []
    client = threading.Thread(target=sign_ins, args=(seconds, rate, name, answers))
    client.start()
    started = time.monotonic()
    while client.is_alive():
        client.join(1)
        if watch:
            watch(time.monotonic() - started)
    # The last sessions' events reach the store a moment after their answers.
    time.sleep(2)
    db1, wal1 = sizes(pot.data)
    return stored(pot)[0] - events0, db1 - db0, wal1 - wal0, answers


def report(label, events, db, wal, answers):
    ok = sum(1 for a in answers if a == "+OK")
    per = f"{wal / events / 1024:.1f} KiB of log and {db / events / 1024:.1f} KiB of database an event" if events else "no event stored"
    print(f"{label}: {len(answers)} sign-ins ({ok} answered +OK), {events} events stored; the log grew "
          f"{wal / 1048576:.2f} MiB and the database {db / 1048576:.2f} MiB: {per}")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60
    rate = float(sys.argv[3]) if len(sys.argv) > 3 else 30
    pot = Pot(build, {"redis": PORT})
    reader = None
    try:
        print(f"load {load()}; {seconds:g} s a phase at {rate:g} sign-ins a second")
        report("without a reader", *phase(pot, seconds, rate, "alone"))

        reader = subprocess.Popen(["sqlite3", os.path.join(pot.data, "brellow.db")], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        reader.stdin.write("BEGIN;\nSELECT 'reading', count(*) FROM events;\n")
        reader.stdin.flush()
        line = reader.stdout.readline()
        if not line.startswith("reading|"):
            raise RuntimeError("the reader did not start its read: " + line)
        marks = []

        def watch(elapsed):
            if elapsed >= 15 * (len(marks) + 1):
                marks.append(f"{sizes(pot.data)[1] / 1048576:.1f} MiB after {elapsed:.0f} s")

        report("with a reader holding the log", *phase(pot, seconds, rate, "read", watch))
        _, held, lost, dropped = stored(pot)
        print(f"  the log's size: {', '.join(marks)}; at the end {held} events held in memory, "
              f"{lost} lost, {dropped} dropped")
        reader.stdin.close()
        reader.wait(10)
        reader = None
        let_go = time.monotonic()
        while sizes(pot.data)[1] >= 1 << 20 and time.monotonic() - let_go < 30:
            time.sleep(0.1)
        print(f"  once the reader let go: the log at {sizes(pot.data)[1] / 1048576:.2f} MiB after "
              f"{time.monotonic() - let_go:.1f} s; load {load()}")
    finally:
        if reader:
            reader.kill()
        pot.close()


if __name__ == "__main__":
    main()
