"""A loopback HTTPS stand-in for the maker's cloud API in tests: the observations API, the
external-scan API and the bug-report API.

Every request is appended to the log (--log) as one JSON line: method, path, the headers that
the clients must send, and the body. The answers follow the control file (--control, JSON, read
again for every request; a missing or unreadable file means the defaults below), so that a test
can change the cloud's behaviour while the client runs:

  "observations": {"status": 202, "ack": "ok", "retryAfter": ""}
      ack "ok" acknowledges the envelope's id; "other" names another id; "refused" has
      accepted false; "big" pads the acknowledgement past 4 KiB; "none" sends no body.
  "target": "81.2.69.160", "enabled": true
      the public address the preferences call reports, and whether scans are accepted.
  "preferencesStatus": 200, "jobStatus": 201, "receipt": ""
      statuses of the preferences call and the job request; receipt replaces the job id.
  "job": {"status": 200, "state": "completed", "target": "", "resultStatus": "completed",
          "findings": [{"port": 22, "protocol": "ssh", "banner": "SSH-2.0-OpenSSH_9.2"}]}
      the job query's answer; target "" reports the preferences' target; status 404 forgets
      the job.

  POST <prefix>/v1/bug-reports
      the prefix may choose the answer: "/answer/<status>/<kind>" answers that status with a
      receipt of that kind ("received": the report's id and "received"; "queued": the same with
      status "queued"; "extra": one more member; "other": another id; "none": no body). Without a
      prefix the answer is 201 with a "received" receipt; a redirect names another host.

Job ids are derived from the request id, so a repeated request names the same job. The first
line on standard output is "port <n>".
"""
import hashlib
import http.server
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import https_stand_in  # noqa: E402

DEFAULTS = {
    "observations": {"status": 202, "ack": "ok", "retryAfter": ""},
    "target": "81.2.69.160",
    "enabled": True,
    "preferencesStatus": 200,
    "jobStatus": 201,
    "receipt": "",
    "job": {"status": 200, "state": "completed", "target": "", "resultStatus": "completed", "findings": []},
}
HEADERS = ["Content-Type", "Accept", "Idempotency-Key", "Authorization", "User-Agent"]


def control(path):
    merged = json.loads(json.dumps(DEFAULTS))
    try:
        with open(path, encoding="utf-8") as f:
            loaded = json.load(f)
    except (OSError, ValueError):
        return merged
    for key, value in loaded.items():
        if isinstance(value, dict) and isinstance(merged.get(key), dict):
            merged[key].update(value)
        else:
            merged[key] = value
    return merged


def bug_report(path, body):
    """The status, body and headers that answer a bug report sent to path."""
    status, kind = 201, "received"
    parts = path.split("/")
    if len(parts) > 4 and parts[1] == "answer":
        status, kind = int(parts[2]), parts[3]
    headers = [("Location", "https://127.0.0.1:1/elsewhere")] if 300 <= status < 400 else []
    if kind == "none":
        return status, None, headers
    receipt = {"id": body.get("id", ""), "status": "queued" if kind == "queued" else "received"}
    if kind == "other":
        receipt["id"] = "00000000-0000-4000-8000-000000000000"
    if kind == "extra":
        receipt["note"] = "thanks"
    return status, receipt, headers


def job_id(request_id):
    return hashlib.sha256(request_id.encode()).hexdigest()[:24]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body, headers=()):
        data = b"" if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def serve_request(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        entry = {"method": self.command, "path": self.path, "body": raw.decode("utf-8", "surrogateescape")}
        for name in HEADERS:
            entry[name] = self.headers.get(name, "")
        with open(self.server.log, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")
        c = control(self.server.control)
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            body = {}
        path = self.path
        if self.command == "POST" and path.endswith("/v1/bug-reports"):
            return self.answer(*bug_report(path, body if isinstance(body, dict) else {}))
        if self.command == "POST" and path == "/v1/observations":
            o = c["observations"]
            ack = {"schemaVersion": 1, "id": body.get("id", ""), "accepted": True}
            if o["ack"] == "other":
                ack["id"] = "0" * 24
            elif o["ack"] == "refused":
                ack["accepted"] = False
            elif o["ack"] == "big":
                ack["pad"] = "x" * 5000
            headers = [("Retry-After", o["retryAfter"])] if o.get("retryAfter") else []
            return self.answer(o["status"], None if o["ack"] == "none" else ack, headers)
        if self.command == "PUT" and path == "/v1/external-scans/preferences":
            enabled = bool(body.get("enabled")) and bool(c["enabled"])
            return self.answer(c["preferencesStatus"], {"target": c["target"], "enabled": enabled})
        if self.command == "POST" and path == "/v1/external-scans":
            if c["jobStatus"] >= 300:
                return self.answer(c["jobStatus"], {"error": "refused"})
            ident = c["receipt"] or job_id(body.get("requestId", ""))
            self.server.jobs.add(ident)
            return self.answer(c["jobStatus"], {"id": ident})
        if self.command == "GET" and path.startswith("/v1/external-scans/"):
            ident = path[len("/v1/external-scans/"):]
            j = c["job"]
            if ident not in self.server.jobs or j["status"] == 404:
                self.server.jobs.discard(ident)
                return self.answer(404, {"error": "not found"})
            reply = {"id": ident, "state": j["state"], "finishedAt": 0}
            if j["state"] == "completed":
                reply["result"] = {"target": j["target"] or c["target"], "status": j["resultStatus"],
                                   "findings": j["findings"]}
            return self.answer(j["status"], reply)
        return self.answer(404, {"error": "not found"})

    do_GET = do_POST = do_PUT = serve_request

    def log_message(self, *args):
        pass


def main():
    def configure(server, a):
        server.log = a.log
        server.control = a.control
        server.jobs = set()

    https_stand_in.serve(Handler, ["log", "control"], configure)


if __name__ == "__main__":
    sys.exit(main())
