"""A loopback SMTP server for tests, on aiosmtpd, with a test certificate authority's certificate.

Modes: "starttls" (STARTTLS offered and required, PLAIN sign-in), "plain" (no STARTTLS offered) and
"implicit" (TLS from the first byte), on --port or a free one. Every accepted message is appended to the log as one JSON
line. The first line on standard output is "port <n>".
"""
import argparse
import json
import socket
import ssl
import sys
import threading
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


class Handler:
    def __init__(self, log):
        self.log = log

    async def handle_DATA(self, server, session, envelope):
        with open(self.log, "a", encoding="utf-8") as f:
            f.write(json.dumps({
                "from": envelope.mail_from,
                "to": envelope.rcpt_tos,
                "content": envelope.original_content.decode("utf-8", "surrogateescape"),
                "tls": server.transport.get_extra_info("ssl_object") is not None,
                "login": self.login(session),
            }) + "\n")
        return "250 OK"

    @staticmethod
    def login(session):
        data = session.auth_data
        if data is None:
            return None
        return [data.login.decode(), data.password.decode()]


def authenticate(server, session, envelope, mechanism, auth_data):
    return AuthResult(success=mechanism == "PLAIN", auth_data=auth_data)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    warnings.simplefilter("ignore")
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--mode", choices=["starttls", "plain", "implicit"], default="starttls")
    p.add_argument("--port", type=int, default=0)
    a = p.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    kwargs = {"authenticator": authenticate, "auth_require_tls": True}
    if a.mode == "starttls":
        kwargs.update(tls_context=ctx, require_starttls=True)
    elif a.mode == "plain":
        kwargs.update(auth_require_tls=False)
    port = a.port or free_port()
    controller = Controller(Handler(a.log), hostname="127.0.0.1", port=port,
                            ssl_context=ctx if a.mode == "implicit" else None,
                            server_hostname="localhost", **kwargs)
    controller.start()
    print("port", port, flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
