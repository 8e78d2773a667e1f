"""A stand-in monitoring service for the installer's tests. With --update-check it answers the
probe as told by --probe ("ok", "fail", "hang" or "build:<n>"); otherwise it serves the status
and stop routes on the data directory's service.sock until it is stopped. Its own options may
also come in VS_PEER_OPTIONS, so that a wrapper script can fix them; every start appends the
command line it was given to --args-log.
"""
import argparse
import fcntl
import http.server
import json
import os
import shlex
import socketserver
import sys
import threading
import time

p = argparse.ArgumentParser()
p.add_argument("--data", required=True)
p.add_argument("--build", type=int, default=47)
p.add_argument("--update-check", action="store_true")
p.add_argument("--update-token", default="")
p.add_argument("--probe", default="ok")
p.add_argument("--stop-status", type=int, default=202)
p.add_argument("--args-log")
# Seconds it goes on holding its owner lock after its socket has gone, closing its database.
p.add_argument("--closing", type=float, default=0)
a = p.parse_args(shlex.split(os.environ.get("VS_PEER_OPTIONS", "")) + sys.argv[1:])

if a.args_log:
    with open(a.args_log, "a") as f:
        f.write(json.dumps(sys.argv[1:]) + "\n")

if a.update_check:
    if a.probe == "fail":
        print("store: database disk image is malformed", file=sys.stderr)
        sys.exit(1)
    if a.probe == "hang":
        time.sleep(3600)
    build = int(a.probe[6:]) if a.probe.startswith("build:") else a.build
    print(json.dumps({"build": build, "version": "0.1.45"}))
    sys.exit(0)

sock = os.path.join(a.data, "service.sock")
owner = os.open(os.path.join(a.data, "service-owner.lock"), os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(owner, fcntl.LOCK_EX)


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


class Handler(http.server.BaseHTTPRequestHandler):
    def address_string(self):
        return "service"

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def do_GET(self):
        if self.path == "/api/v1/status":
            return self.reply(200, {"version": "0.1.45", "build": a.build, "apiVersion": 1})
        self.reply(404, {"error": "not found"})

    def do_POST(self):
        if self.path != "/api/v1/runtime/stop":
            return self.reply(404, {"error": "not found"})
        self.reply(a.stop_status, {"ok": True})
        if a.stop_status == 202:
            with open(os.path.join(a.data, "service.disabled"), "w") as f:
                f.write("Stopped from Vellastone\n")
            threading.Thread(target=leave, daemon=True).start()


def leave():
    time.sleep(0.2)
    os.unlink(sock)
    time.sleep(a.closing)
    os._exit(0)


try:
    os.unlink(sock)
except FileNotFoundError:
    pass
server = Server(sock, Handler)
os.chmod(sock, 0o600)
print("Vellastone monitoring service is running.", flush=True)
server.serve_forever()
