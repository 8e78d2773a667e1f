"""What wrong sign-ins cost the service's other requests: the time of a status request on the
real service while 40 wrong sign-ins (bcrypt at cost 12) arrive at once over its API socket, beside
the status time with nothing else running; and how the sign-ins were answered. Run it in the
private network namespace:

    scripts/netns-run.sh /usr/bin/python3 bench/service/signin_stall.py build [runs]

Each run sends the 40 sign-ins together and, 50 ms later, a status request, then another every
50 ms until every sign-in has been answered; it prints the first, the median and the longest of
those status times, when the last sign-in was answered and how the sign-ins were answered. The
last line gives the median and the largest of the runs' longest status times.
"""
import json
import os
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "decoyroad"))
from pot import Pot, load  # noqa: E402

SIGN_INS = 40
ACCOUNT = {"username": "owner", "password": "correct horse battery"}
WRONG = {"username": "owner", "password": "wrong horse battery!"}


def request(path, method="GET", body=None, sock_path=None):
    """One HTTP/1.1 exchange on the API socket: (status, body, seconds)."""
    data = b"" if body is None else json.dumps(body).encode()
    head = (f"{method} /api/v1/{path} HTTP/1.1\r\nHost: service\r\nConnection: close\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n\r\n").encode()
    started = time.monotonic()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(60)
        s.connect(sock_path)
        s.sendall(head + data)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    seconds = time.monotonic() - started
    status = int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/1.1 ") else 0
    return status, reply.split(b"\r\n\r\n", 1)[-1], seconds


def one_run(sock_path):
    """(status times during the sign-ins, seconds until the last sign-in answered, statuses)."""
    start = threading.Barrier(SIGN_INS + 1)
    answers = []
    lock = threading.Lock()

    def sign_in():
        start.wait()
        status, body, seconds = request("account/login", "POST", WRONG, sock_path)
        with lock:
            answers.append((status, body.strip().decode(errors="replace"), seconds))

    threads = [threading.Thread(target=sign_in) for _ in range(SIGN_INS)]
    for t in threads:
        t.start()
    start.wait()
    began = time.monotonic()
    time.sleep(0.05)
    times = []
    while True:
        times.append(request("status", sock_path=sock_path)[2])
        with lock:
            if len(answers) == SIGN_INS:
                break
        time.sleep(0.05)
    for t in threads:
        t.join()
    last = max(began + s for _, _, s in answers) - began
    kinds = {}
    for status, body, _ in answers:
        kinds[f"{status} {body}"] = kinds.get(f"{status} {body}", 0) + 1
    return times, last, kinds


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    pot = Pot(build, {})
    try:
        sock_path = os.path.join(pot.data, "service.sock")
        pot.api("POST", "account/setup", ACCOUNT)
        idle = [request("status", sock_path=sock_path)[2] for _ in range(20)]
        print(f"load {load()}; status alone: median {statistics.median(idle) * 1000:.1f} ms, "
              f"longest {max(idle) * 1000:.1f} ms")
        longest = []
        for run in range(runs):
            times, last, kinds = one_run(sock_path)
            longest.append(max(times))
            print(f"run {run + 1}: status during {SIGN_INS} wrong sign-ins: {len(times)} requests, first "
                  f"{times[0] * 1000:.1f} ms, median {statistics.median(times) * 1000:.1f} ms, longest "
                  f"{longest[-1] * 1000:.1f} ms; last sign-in answered after {last:.2f} s; sign-ins: {kinds}")
        print(f"longest status time of a run, over {runs} runs: median {statistics.median(longest) * 1000:.1f} ms, "
              f"largest {max(longest) * 1000:.1f} ms; load {load()}")
        ok = request("account/login", "POST", ACCOUNT, sock_path)
        print(f"right sign-in afterwards: {ok[0]} {ok[1].strip().decode()}")
    finally:
        pot.close()


if __name__ == "__main__":
    main()
