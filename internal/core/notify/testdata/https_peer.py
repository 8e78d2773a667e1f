"""A loopback HTTPS receiver standing in for chat and push services in tests.

The answer is chosen by a path prefix "/answer/<status>/<body>" (status 200 and body "ok" when the
path has none), so that one receiver serves every case. Each request is appended to the log as one
JSON line before it is answered. The first line on standard output is "port <n>".
"""
import http.server
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../testpeer/testdata"))
import https_stand_in  # noqa: E402

BODIES = {
    "ok": b'{"status":1,"request":"test"}',
    "zero": b'{"status":0,"request":"test"}',
    "html": b"<html><body>maintenance</body></html>",
    "big": b'{"status":1,"pad":"' + b"x" * 5000 + b'"}',
    "none": b"",
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        status, answer = 200, "ok"
        parts = self.path.split("/")
        if len(parts) > 3 and parts[1] == "answer":
            status, answer = int(parts[2]), parts[3]
        with open(self.server.log, "a", encoding="utf-8") as log:
            log.write(json.dumps({
                "method": self.command,
                "path": self.path,
                "contentType": self.headers.get("Content-Type", ""),
                "body": body.decode("utf-8", "surrogateescape"),
            }) + "\n")
        data = BODIES[answer]
        self.send_response(status)
        if status in (301, 302, 303, 307, 308):
            self.send_header("Location", "https://127.0.0.1:1/elsewhere")
        if status != 204:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if status != 204:
            self.wfile.write(data)

    def log_message(self, *args):
        pass


def main():
    def configure(server, a):
        server.log = a.log

    https_stand_in.serve(Handler, ["log"], configure)


if __name__ == "__main__":
    sys.exit(main())
