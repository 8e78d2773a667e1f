"""A loopback HTTPS stand-in for the module repository in tests.

Serves the files of --root (a TUF repository folder with metadata/ and targets/) for GET, 404 for
anything else. The JSON object of --rules is read at every request: a path listed in its "hold"
list waits until it is no longer listed, a path listed in its "stall" list sends its answer's head
and half its body and then nothing more until it is no longer listed, and a path that is a member
of its "redirect" object answers 302 with that Location. Each request is appended to --log as one
JSON line before it is answered. Redirects match the whole request target, query included. The
server ends once the test that started it has gone. The first line on standard output is
"port <n>".
"""
import argparse
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse


def rules(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        with open(self.server.log, "a", encoding="utf-8") as log:
            log.write(json.dumps({"path": path}) + "\n")
        while path in rules(self.server.rules).get("hold", []):
            time.sleep(0.05)
        redirects = rules(self.server.rules).get("redirect", {})
        if self.path in redirects:
            self.answer(302, b"", {"Location": redirects[self.path]})
            return
        rel = urllib.parse.unquote(path).lstrip("/")
        full = os.path.realpath(os.path.join(self.server.root, rel))
        if not full.startswith(self.server.root + os.sep) or not os.path.isfile(full):
            self.answer(404, b"not found")
            return
        with open(full, "rb") as f:
            self.answer(200, f.read())

    def answer(self, status, body, headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        path = urllib.parse.urlsplit(self.path).path
        if path in rules(self.server.rules).get("stall", []):
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            while path in rules(self.server.rules).get("stall", []):
                time.sleep(0.05)
            return
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    p = argparse.ArgumentParser()
    for option in ("root", "cert", "key", "rules", "log"):
        p.add_argument("--" + option, required=True)
    a = p.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = os.path.realpath(a.root)
    server.rules = a.rules
    server.log = a.log
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()
    print("port %d" % server.server_address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()
