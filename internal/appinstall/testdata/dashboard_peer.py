"""A stand-in dashboard for the installer's tests: a local dashboard on 127.0.0.1 with api/health,
the launch exchange of api/session and api/close, the endpoint files of a live dashboard in the
data directory, and a JSON-lines log of the requests it saw. It takes the dashboard's own
command line (unknown flags are ignored) and a few of its own, which may also come in
VS_PEER_OPTIONS so that a wrapper script can fix them; --args-log records the command line it was
given. Its first line is "port <n>".
"""
import argparse
import http.server
import json
import os
import secrets
import shlex
import sys
import threading
import time

p = argparse.ArgumentParser()
p.add_argument("--data")
p.add_argument("--port", type=int, default=0)
p.add_argument("--build", type=int, default=47)
p.add_argument("--instance", default=secrets.token_hex(32))
# The instance header it answers with: "same", "none" or another token.
p.add_argument("--answer-instance", default="same")
p.add_argument("--not-local", action="store_true")
p.add_argument("--refuse-session", action="store_true")
p.add_argument("--refuse-close", action="store_true")
# Seconds it goes on answering after a close.
p.add_argument("--linger", type=float, default=0)
p.add_argument("--log")
p.add_argument("--args-log")
a, _ = p.parse_known_args(shlex.split(os.environ.get("VS_PEER_OPTIONS", "")) + sys.argv[1:])

token = secrets.token_hex(32)
csrf = secrets.token_hex(32)
session = secrets.token_hex(32)
lock = threading.Lock()

if a.args_log:
    with open(a.args_log, "a") as f:
        f.write(json.dumps(sys.argv[1:]) + "\n")


def write_private(path, text):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.rename(tmp, path)


def remove_endpoint():
    if a.data:
        for name in ("dashboard-endpoint.json", "dashboard-launch.html"):
            try:
                os.unlink(os.path.join(a.data, name))
            except FileNotFoundError:
                pass


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body=None, headers=()):
        data = json.dumps(body).encode() if body is not None else b""
        self.send_response(status)
        if a.answer_instance == "same":
            self.send_header("X-Vellastone-Instance", a.instance)
        elif a.answer_instance != "none":
            self.send_header("X-Vellastone-Instance", a.answer_instance)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def record(self):
        if a.log:
            with lock, open(a.log, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path,
                                    "headers": {k: v for k, v in self.headers.items()}}) + "\n")

    def do_GET(self):
        self.record()
        if self.path == "/api/health":
            return self.reply(200, {"app": "Vellastone", "local": not a.not_local, "build": a.build})
        if self.path == "/api/session":
            if a.refuse_session or self.headers.get("X-Vellastone-Launch") != token:
                return self.reply(403, {"error": "Open the Vellastone app to connect"})
            return self.reply(200, {"app": "Vellastone", "build": a.build, "authenticated": True, "local": True,
                                    "csrf": csrf},
                              [("Set-Cookie", "oq_local_session=" + session + "; Path=/; HttpOnly; SameSite=Strict")])
        self.reply(404)

    def do_POST(self):
        self.record()
        if self.path != "/api/close":
            return self.reply(404)
        cookie = self.headers.get("Cookie", "")
        ok = (self.headers.get("Origin") == "http://" + self.headers.get("Host", "") and
              self.headers.get("X-CSRF-Token") == csrf and self.headers.get("X-Vellastone-Session") == csrf and
              "oq_local_session=" + session in cookie.split("; "))
        if a.refuse_close or not ok:
            return self.reply(403)
        self.reply(200, {"ok": True})

        def leave():
            time.sleep(a.linger)
            remove_endpoint()
            os._exit(0)
        threading.Thread(target=leave, daemon=True).start()


server = http.server.ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
server.daemon_threads = True
port = server.server_address[1]
if a.data:
    url = "http://localhost:%d/" % port
    write_private(os.path.join(a.data, "dashboard-endpoint.json"),
                  json.dumps({"url": url, "instance": a.instance, "bootstrap": token}))
    write_private(os.path.join(a.data, "dashboard-launch.html"),
                  "<!doctype html><meta name=referrer content=no-referrer><script>location.replace(%s)</script>"
                  % json.dumps(url + "#launch=" + token))
print("port", port, flush=True)
server.serve_forever()
