"""vs-engine-harness against a scripted worker: how it relays a session with data connections.

The worker's bytes for the client must reach the client before the harness waits on a data
connection, since clients such as curl open the transfer only after that reply; and the end of
the client's input is told to the worker, which is still heard after the client left and is
stopped by the session's time limit when it never finishes, as in the service.
"""
import hashlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

HARNESS = os.environ["VS_HARNESS"]
SCRIPTED_WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripted_worker.py")


def read_line(sock):
    line = b""
    while not line.endswith(b"\n"):
        chunk = sock.recv(1)
        if not chunk:
            break
        line += chunk
    return line.decode()


def main():
    with tempfile.TemporaryDirectory() as work:
        profile = os.path.join(work, "profile.json")
        with open(profile, "w", encoding="utf-8") as f:
            json.dump({"passiveData": True}, f)
        engine = os.path.join(work, "engine.wasm")
        with open(engine, "wb") as f:
            f.write(b"\0asm\1\0\0\0")
        proc = subprocess.Popen([HARNESS, "-engine", engine, "-profile", profile, "-worker", SCRIPTED_WORKER,
                                 "-limits", '{"sessionSeconds":5}'],
                                stdout=subprocess.PIPE, text=True)
        try:
            host, port = json.loads(proc.stdout.readline())["listening"].rsplit(":", 1)
            lines = []
            threading.Thread(target=lambda: lines.extend(json.loads(l) for l in proc.stdout), daemon=True).start()

            payload = os.urandom(3000)
            with socket.create_connection((host, int(port))) as control:
                control.settimeout(3)
                try:
                    announced = read_line(control)
                except socket.timeout:
                    raise AssertionError("the worker's reply was held back while the harness waited for the data connection")
                assert announced.startswith("port="), announced
                with socket.create_connection((host, int(announced[5:]))) as transfer:
                    transfer.sendall(payload)
                got = read_line(control)
                want = f"bytes=3000 sha256={hashlib.sha256(payload).hexdigest()} error=\n"
                assert got == want, f"{got!r} != {want!r}"

            # The client has gone: the worker is told, and what it reports afterwards is kept; it
            # never closes, so the session's time limit ends it.
            left = time.time()
            deadline = left + 20
            while time.time() < deadline and not any("exit" in l for l in lines):
                time.sleep(0.05)
            exits = [l["exit"] for l in lines if "exit" in l]
            assert exits == ["signal: killed"], lines
            assert time.time() - left > 3, "the session ended before its time limit"
            events = [l["event"]["summary"] for l in lines if "event" in l]
            assert events == ["Input ended"], lines
            receives = [l["result"] for l in lines if l.get("passive", {}).get("action") == "receive"]
            assert receives == [{"bytes": 3000, "sha256": hashlib.sha256(payload).hexdigest()}], receives
        finally:
            proc.terminate()
            proc.wait(timeout=10)
    print("ok")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print(f"FAILED: {e}")
        sys.exit(1)
