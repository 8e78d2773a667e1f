"""A line typed into the SSH decoy's shell on the real service: the time from sending the line to
the next prompt, in one session with a terminal (the line editor's loop) and in one without (the
line shell), paramiko as the client.

    scripts/netns-run.sh /usr/bin/python3 bench/decoyroad/ssh_shell_latency.py build [lines]
"""
import os
import statistics
import sys
import time

import paramiko

from pot import Pot, percentile

PORT = 26022
LINES = ("id", "ls -la /tmp", "uname -a", "cat /etc/passwd", "pwd")


def until(channel, text):
    got = b""
    while text not in got:
        chunk = channel.recv(65536)
        if not chunk:
            raise RuntimeError(f"the channel closed before {text!r}: {got!r}")
        got += chunk
    return got


def answer_times(transport, terminal, count):
    channel = transport.open_session()
    if terminal:
        channel.get_pty()
    channel.invoke_shell()
    until(channel, b"# ")
    times = []
    for i in range(count):
        start = time.perf_counter()
        channel.send(LINES[i % len(LINES)] + ("\r" if terminal else "\n"))
        until(channel, b"# ")
        times.append(time.perf_counter() - start)
    channel.close()
    return times


def main():
    build = os.path.abspath(sys.argv[1])
    # A worker makes at most 128 engine calls, the sign-in and the two greetings among them.
    lines = min(int(sys.argv[2]) if len(sys.argv) > 2 else 60, 62)
    pot = Pot(build, {"ssh": ("ssh", PORT)})
    try:
        t = paramiko.Transport(("127.0.0.1", PORT))
        t.start_client(timeout=10)
        t.auth_password("root", "admin")
        for name, terminal in (("with a terminal", True), ("line shell", False)):
            times = answer_times(t, terminal, lines)
            print(f"{name:16} median {statistics.median(times) * 1000:6.1f} ms   "
                  f"p90 {percentile(times, 0.9) * 1000:6.1f} ms   ({lines} lines)")
        t.close()
    finally:
        pot.close()


if __name__ == "__main__":
    main()
