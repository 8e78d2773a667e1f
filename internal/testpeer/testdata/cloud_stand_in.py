"""A loopback HTTPS stand-in for the maker's cloud API in tests.

It serves POST <prefix>/v1/bug-reports. The prefix may choose the answer:
"/answer/<status>/<kind>" answers that status with a receipt of that kind ("received": the
report's id and "received"; "queued": the same with status "queued"; "extra": a receipt with one
more member; "other": another id; "none": no body). Without a prefix the answer is 201 with a
"received" receipt. Every request is appended to the log as one JSON line (method, path, headers
that matter, body) before it is answered. The first line on standard output is "port <n>".
"""
import http.server
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import https_stand_in  # noqa: E402


def receipt(kind, report_id):
    if kind == "none":
        return b""
    body = {"id": report_id, "status": "queued" if kind == "queued" else "received"}
    if kind == "other":
        body["id"] = "00000000-0000-4000-8000-000000000000"
    if kind == "extra":
        body["note"] = "thanks"
    return json.dumps(body).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with open(self.server.log, "a", encoding="utf-8") as log:
            log.write(json.dumps({
                "method": self.command,
                "path": self.path,
                "contentType": self.headers.get("Content-Type", ""),
                "accept": self.headers.get("Accept", ""),
                "idempotencyKey": self.headers.get("Idempotency-Key", ""),
                "body": body.decode("utf-8", "surrogateescape"),
            }) + "\n")
        status, kind = 201, "received"
        parts = self.path.split("/")
        if len(parts) > 3 and parts[1] == "answer":
            status, kind = int(parts[2]), parts[3]
        if not self.path.endswith("/v1/bug-reports"):
            status, kind = 404, "none"
        try:
            report_id = json.loads(body).get("id", "")
        except ValueError:
            report_id = ""
        data = receipt(kind, report_id)
        self.send_response(status)
        if 300 <= status < 400:
            self.send_header("Location", "https://127.0.0.1:1/elsewhere")
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def main():
    def configure(server, a):
        server.log = a.log

    https_stand_in.serve(Handler, ["log"], configure)


if __name__ == "__main__":
    sys.exit(main())
