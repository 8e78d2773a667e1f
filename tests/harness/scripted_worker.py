#!/usr/bin/python3
"""A stand-in for vellastone-engine-worker that plays one FTP-style upload, so that the harness's
relay order can be pinned down without an engine's timing. It asks for a data listener, then
writes the listener's port for the client and the "receive" request in a single write, which is
how the real worker's two replies reach the service when an engine answers a command and asks for
the transfer in one output (the FTP engine's "150" before a STOR). It answers the received count
and digest, reports one event once the client's input has ended, and never closes the session
itself, so that only the session's time limit ends it."""
import base64
import json
import os
import sys


def read_exact(n):
    data = sys.stdin.buffer.read(n)
    if len(data) < n:
        sys.exit(1)
    return data


def read_frame():
    return read_exact(int.from_bytes(read_exact(4), "big"))


def frame(reply):
    payload = json.dumps(reply).encode()
    return len(payload).to_bytes(4, "big") + payload


def send(*replies):
    os.write(1, b"".join(frame(r) for r in replies))


def data(text):
    return {"kind": "data", "data": base64.b64encode(text.encode()).decode()}


def passive(action):
    return {"kind": "passive", "passive": {"action": action}}


def passive_result():
    while True:
        request = json.loads(read_frame())
        if request["kind"] == "passive-result":
            return request.get("passive", {})


read_frame()  # boot
read_frame()  # engine
send({"version": 5, "kind": "ready"})
read_frame()  # session
send(passive("listen"))
port = passive_result()["address"].rsplit(":", 1)[1]
send(data(f"port={port}\n"), passive("receive"))
got = passive_result()
send(data(f"bytes={got.get('bytes', 0)} sha256={got.get('sha256', '')} error={got.get('error', '')}\n"))
while True:
    if json.loads(read_frame())["kind"] == "eof":
        send({"kind": "event", "event": {"kind": "probe", "summary": "Input ended", "evidence": "", "severity": "low"}})
