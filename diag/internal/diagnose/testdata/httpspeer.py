"""An HTTP or HTTPS server on loopback for the diagnostic tool's tests.

Prints "LISTENING <port>" once it accepts connections, and for every request the SNI the
client sent ("SNI -" for none) and its Host header, so that tests can check both.

  httpspeer.py [--bind ADDRESS] [--cert FILE --key FILE]
"""
import argparse
import http.server
import socket
import ssl
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def do_HEAD(self):
        print("HOST", self.headers.get("Host", "-"), "UA", self.headers.get("User-Agent", "-"), flush=True)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_HEAD

    def log_message(self, *args):
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--cert")
    p.add_argument("--key")
    a = p.parse_args()

    class Server(http.server.HTTPServer):
        address_family = socket.AF_INET6 if ":" in a.bind else socket.AF_INET

    srv = Server((a.bind, 0), Handler)
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        ctx.load_cert_chain(a.cert, a.key)

        def sni(sock, name, _ctx):
            print("SNI", name or "-", flush=True)

        ctx.sni_callback = sni
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("LISTENING", srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
