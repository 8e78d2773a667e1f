"""A stand-in for the monitoring service on the service socket of a data directory, for the
terminal setup: it answers the status (the configuration it was given or last saved, the
networks it was given, the account), the onboarding state, and the account, configuration and
discovery calls of the setup. Every request but the status is appended to the log as one JSON
line (method, path, body) before it is answered.

Started by the dashboard in place of the service, it can be slow the way a real start or a busy
service is: --start-after waits before it opens the socket, --hold-status-after keeps every status
request after the first ones waiting (logged, with its path, as it arrives). --interrupted names a
file that reads "armed" once SIGINT is caught, and "SIGINT" when it ended it.
"""
import argparse
import http.server
import json
import os
import signal
import socketserver
import threading
import time


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def address_string(self):
        return "service"

    def log_message(self, *args):
        pass

    def reply(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def record(self, body):
        with self.server.mu, open(self.server.log, "a", encoding="utf-8") as log:
            log.write(json.dumps({"method": self.command, "path": self.path,
                                  "body": body.decode("utf-8", "replace")}) + "\n")

    def do_GET(self):
        state = self.server.state
        if self.path == "/api/v1/status":
            with self.server.mu:
                self.server.statuses += 1
                hold = self.server.hold_after is not None and self.server.statuses > self.server.hold_after
            if hold:
                self.record(b"")
                time.sleep(600)
            with self.server.mu:
                return self.reply(200, {"config": state["config"], "networks": state["networks"],
                                        "accountExists": state["account"] is not None,
                                        "accountName": state["account"] or ""})
        self.record(b"")
        if self.path == "/api/v1/onboarding":
            return self.reply(200, {"state": "pending"})
        return self.reply(404, {"error": "not found"})

    def do_POST(self):
        body = self.body()
        self.record(body)
        state = self.server.state
        with self.server.mu:
            if self.path in ("/api/v1/account/setup", "/api/v1/account/configure"):
                state["account"] = json.loads(body)["username"]
            elif self.path in ("/api/v1/onboarding/complete", "/api/v1/config"):
                state["config"] = json.loads(body)
            elif self.path != "/api/v1/onboarding/discovery":
                return self.reply(404, {"error": "not found"})
        return self.reply(200, {"ok": True})

    do_PUT = do_POST


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--socket", required=True)
    p.add_argument("--state", required=True, help="JSON file with config and networks")
    p.add_argument("--log", required=True)
    p.add_argument("--start-after", type=float, default=0)
    p.add_argument("--hold-status-after", type=int)
    p.add_argument("--interrupted")
    a = p.parse_args()
    if a.interrupted:
        def interrupted(*_):
            with open(a.interrupted, "w", encoding="utf-8") as f:
                f.write("SIGINT\n")
            os._exit(0)
        signal.signal(signal.SIGINT, interrupted)
        with open(a.interrupted, "w", encoding="utf-8") as f:
            f.write("armed\n")
    time.sleep(a.start_after)
    with open(a.state, encoding="utf-8") as f:
        state = json.load(f)
    state.setdefault("account", None)
    if os.path.exists(a.socket):
        os.unlink(a.socket)
    server = Server(a.socket, Handler)
    server.state = state
    server.log = a.log
    server.mu = threading.Lock()
    server.statuses = 0
    server.hold_after = a.hold_status_after
    print("port 0", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
