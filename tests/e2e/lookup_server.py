#!/usr/bin/env python3
"""A stand-in for the MusicBrainz search service on 127.0.0.1: every request
gets the same JSON answer. Prints the port it listens on (one line), then
serves until killed.
Usage: lookup_server.py ANSWER_JSON [REQUEST_LOG]
REQUEST_LOG, when given, gets each request's target on a line of its own."""
import http.server
import sys

ANSWER = sys.argv[1].encode()
LOG = sys.argv[2] if len(sys.argv) > 2 else None


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if LOG:
            with open(LOG, "a") as f:
                f.write(self.path + "\n")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(ANSWER)))
        self.end_headers()
        self.wfile.write(ANSWER)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
