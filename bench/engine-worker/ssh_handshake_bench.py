"""Figures of the worker's SSH front: a fresh worker per connection through vs-engine-harness,
timed from the TCP connect to the end of the key exchange, to a successful password sign-in, and
to the output and exit status of one exec command.

    /usr/bin/python3 bench/engine-worker/ssh_handshake_bench.py build [rounds]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import paramiko


def main():
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    with tempfile.TemporaryDirectory() as work:
        key = os.path.join(work, "ssh-key")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], check=True, capture_output=True)
        persona = {"test": "shell", "password": "secret", "banner": "Welcome\n"}
        proc = subprocess.Popen([os.path.join(build, "bin", "vs-engine-harness"), "-engine",
                                 os.path.join(build, "engines", "testing", "testengine.wasm"), "-transport", "ssh",
                                 "-ssh-key", key, "-persona", json.dumps(persona)],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            port = int(json.loads(proc.stdout.readline())["listening"].rsplit(":", 1)[1])
            kex, auth, exec_ = [], [], []
            for _ in range(rounds):
                start = time.perf_counter()
                t = paramiko.Transport(("127.0.0.1", port))
                t.start_client(timeout=10)
                kex.append(time.perf_counter() - start)
                t.auth_password("root", "secret")
                auth.append(time.perf_counter() - start)
                ch = t.open_session()
                ch.exec_command("uname -a")
                ch.makefile().read()
                ch.recv_exit_status()
                exec_.append(time.perf_counter() - start)
                t.close()
            for name, values in (("key exchange", kex), ("signed in", auth), ("exec answered", exec_)):
                values.sort()
                print(f"{name:14} median {statistics.median(values) * 1000:6.1f} ms   "
                      f"p90 {values[int(len(values) * 0.9) - 1] * 1000:6.1f} ms   ({rounds} connections)")
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
