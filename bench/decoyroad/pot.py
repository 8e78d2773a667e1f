"""The real service for the decoy road benchmarks: vellastone-pot on a fresh data directory,
onboarded with chosen decoys on chosen loopback ports, driven with curl over its API socket.
Run the benchmarks in the private network namespace (scripts/netns-run.sh)."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time


class Pot:
    def __init__(self, build, decoys):
        """decoys: {module id: port}; every other decoy is disabled."""
        self.root = tempfile.mkdtemp(prefix="vs-decoyroad-")
        self.data = os.path.join(self.root, "data")
        env = dict(os.environ, VELLASTONE_DISABLE_UPDATE_CHECKS="1")
        self.proc = subprocess.Popen([os.path.join(build, "bin", "vellastone-pot"), "--data", self.data],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        line = self.proc.stdout.readline().strip()
        if line != "Vellastone monitoring service is running.":
            raise RuntimeError("the service did not start: " + line)
        cfg = self.api("GET", "config")
        cfg["onboarded"] = True
        for m in cfg["modules"]:
            m["enabled"] = m["id"] in decoys
            if m["enabled"]:
                m["endpoints"] = [{"transport": "tcp", "port": decoys[m["id"]]}]
        self.api("PUT", "config", cfg)
        for port in decoys.values():
            wait_listening(port)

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
        """Processor time of the service and of its reaped workers."""
        fields = open(f"/proc/{self.proc.pid}/stat").read().rsplit(")", 1)[1].split()
        return sum(int(f) for f in fields[11:15]) / os.sysconf("SC_CLK_TCK")

    def resident_mib(self):
        for line in open(f"/proc/{self.proc.pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
        return 0.0

    def workers_resident(self):
        """The service's worker processes now (at idle: the workers booted ahead, waiting for a
        session), as their number and their resident memory together in MiB."""
        count, kib = 0, 0
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                fields = open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()
                if int(fields[1]) != self.proc.pid:
                    continue
                for line in open(f"/proc/{entry}/status"):
                    if line.startswith("VmRSS:"):
                        kib += int(line.split()[1])
                count += 1
            except (OSError, IndexError, ValueError):
                continue
        return count, kib / 1024

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def wait_listening(port, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            time.sleep(0.3)
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]
