#!/usr/bin/python3
# A web site for the agent's end-to-end runs: answers every GET with "<label>: <Host>", so a
# reply tells which side of the gateway served it.
#   origin.py ADDRESS PORT LABEL
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = f"{sys.argv[3]}: {self.headers.get('Host', '')}\n".encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        sys.stderr.write(f"origin {sys.argv[3]}: {self.client_address[0]} {fmt % args}\n")


server = http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler)
print(f"origin {sys.argv[3]} serving", flush=True)
server.serve_forever()
