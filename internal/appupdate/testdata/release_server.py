"""A loopback HTTPS download server standing in for the release server in tests.

It serves the files under --root by their paths. A JSON file ".routes.json" in the root, read at
every request, changes the answer of a path: {"<path>": {...}} with any of
  "status": the status to answer (with "location" for a redirect),
  "location": the Location header,
  "declare": the Content-Length to declare in place of the real one,
  "cut": send only this many bytes of the body, then close the connection,
  "chunked": true to send the body without a declared length,
  "rate": at most this many bytes a second.
Each request is appended to "<root>/.requests.log" as one JSON line (path and user agent) before
it is answered. The first line on standard output is "port <n>".
"""
import http.server
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../testpeer/testdata"))
import https_stand_in  # noqa: E402


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        root = self.server.root
        with open(os.path.join(root, ".requests.log"), "a", encoding="utf-8") as log:
            log.write(json.dumps({"path": self.path, "userAgent": self.headers.get("User-Agent", "")}) + "\n")
        try:
            with open(os.path.join(root, ".routes.json"), encoding="utf-8") as f:
                route = json.load(f).get(self.path, {})
        except FileNotFoundError:
            route = {}
        status = route.get("status", 200)
        if status != 200:
            self.send_response(status)
            if "location" in route:
                self.send_header("Location", route["location"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = os.path.join(root, self.path.lstrip("/"))
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        chunked = route.get("chunked", False)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(route.get("declare", len(body))))
        self.end_headers()
        if "cut" in route:
            body = body[: route["cut"]]
        rate = route.get("rate", 0)
        step = 4096 if rate else len(body) or 1
        for i in range(0, len(body), step):
            piece = body[i : i + step]
            if chunked:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            else:
                self.wfile.write(piece)
            self.wfile.flush()
            if rate:
                time.sleep(len(piece) / rate)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
        if "cut" in route:
            self.close_connection = True

    def log_message(self, *args):
        pass


def main():
    def configure(server, a):
        server.root = a.root

    https_stand_in.serve(Handler, ["root"], configure)


if __name__ == "__main__":
    sys.exit(main())
