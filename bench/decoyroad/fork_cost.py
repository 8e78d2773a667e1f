"""What an origin's copy costs, by phase: the Redis decoy's origin as it waits to fork (resident
memory, page tables, mappings), then per Redis session served by a copy the copy's minor faults
and processor time (the origin reaps its copies, so its children's counters hold theirs) and the
origin's own time per fork. With perf installed, the origin's processor time per fork is counted
exactly as well. Run it in the private network namespace:

    scripts/netns-run.sh /usr/bin/python3 bench/decoyroad/fork_cost.py build [sessions]
"""
import os
import shutil
import subprocess
import signal
import sys
import tempfile
import time

from pot import Pot, process_stats
from session_cost import ping_session

REDIS_DECOY = 26379


def origins(pot):
    found = []
    for pid, (parent, _) in process_stats().items():
        if parent != pot.proc.pid:
            continue
        try:
            args = open(f"/proc/{pid}/cmdline", "rb").read()
        except OSError:
            continue
        if b"\0--origin" in args:
            found.append(pid)
    return found


def memory(pid):
    fields = {}
    for line in open(f"/proc/{pid}/status"):
        key, value = line.split(":", 1)
        if key in ("VmRSS", "RssAnon", "RssFile", "VmPTE"):
            fields[key] = value.strip()
    fields["mappings"] = sum(1 for _ in open(f"/proc/{pid}/maps"))
    return fields


def counters(pid):
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    names = ["minflt", "cminflt", "majflt", "cmajflt", "utime", "stime", "cutime", "cstime"]
    return dict(zip(names, (int(v) for v in f[7:15])))


def main():
    build = os.path.abspath(sys.argv[1])
    sessions = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    print(f"fork_cost: {os.cpu_count()} processors, load {open('/proc/loadavg').read().strip()}")
    pot = Pot(build, {"redis": REDIS_DECOY})
    perf_out = tempfile.mkdtemp(prefix="vs-forkcost-")
    try:
        ping_session(REDIS_DECOY)
        time.sleep(1.5)
        found = origins(pot)
        if len(found) != 1:
            raise SystemExit(f"expected one origin, found {found}")
        origin = found[0]
        print("origin waiting:", ", ".join(f"{k} {v}" for k, v in memory(origin).items()))
        perf = None
        if shutil.which("perf"):
            perf = subprocess.Popen(["perf", "stat", "--no-inherit", "-x,", "-e", "task-clock", "-p", str(origin),
                                     "-o", os.path.join(perf_out, "stat")])
            time.sleep(0.5)
        before = counters(origin)
        for _ in range(sessions):
            ping_session(REDIS_DECOY)
        # The origin reaps the copies that ended within a second.
        time.sleep(2.5)
        after = counters(origin)
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
        d = {k: after[k] - before[k] for k in before}
        tick = os.sysconf("SC_CLK_TCK")
        ms = lambda ticks: ticks / tick / sessions * 1e3
        print(f"per copy ({sessions} sessions): {d['cminflt'] / sessions:.1f} minor faults, "
              f"{d['cmajflt'] / sessions:.2f} major; user {ms(d['cutime']):.2f} ms, kernel {ms(d['cstime']):.2f} ms")
        print(f"origin per fork: {d['minflt'] / sessions:.1f} minor faults; user {ms(d['utime']):.2f} ms, "
              f"kernel {ms(d['stime']):.2f} ms")
        if perf:
            for line in open(os.path.join(perf_out, "stat")):
                p = line.strip().split(",")
                if len(p) > 2 and p[2] == "task-clock" and p[0][:1].isdigit():
                    print(f"origin per fork (perf task-clock): {float(p[0]) / sessions:.3f} ms")
    finally:
        pot.close()
        shutil.rmtree(perf_out, ignore_errors=True)


if __name__ == "__main__":
    main()
