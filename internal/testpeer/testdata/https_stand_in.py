"""The frame of the loopback HTTPS stand-ins: the certificate and key options, a threading server
on 127.0.0.1 with a free port behind TLS, and the first line "port <n>" that testpeer::Start
waits for. A stand-in adds its own options and its request handler.
"""
import argparse
import http.server
import ssl


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that leaves in the middle of an answer is part of the tests.
        pass


def serve(handler, options, configure):
    """Parses --cert, --key and the stand-in's options (a list of names), lets configure(server,
    arguments) set the server up, and serves until the process is ended."""
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    for name in options:
        p.add_argument("--" + name, required=True)
    a = p.parse_args()
    server = Server(("127.0.0.1", 0), handler)
    configure(server, a)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("port", server.server_address[1], flush=True)
    server.serve_forever()
