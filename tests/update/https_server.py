#!/usr/bin/env python3
"""A scripted HTTPS server for the update tests.

https_server.py CERT KEY ROUTES LOG
Listens on 127.0.0.1 at a free port, and with plain HTTP (same routes) at another, and prints
both ports on its first line. Each request reads
ROUTES (JSON, re-read every time) keyed by the path without the query:
  {"/path": {"status": 200, "body": "text", "body_file": "/abs/file", "headers": {...},
             "location": "https://...", "content_length": N, "stall": seconds}}
"content_length" announces more (or fewer) bytes than are sent, -1 none (the end of the
connection ends the body); "stall" waits before the
answer. Every request line ("GET /path?query") is appended to LOG.
"""
import http.server
import json
import os
import ssl
import sys
import threading
import time

cert, key, routes_path, log_path = sys.argv[1:5]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        with open(log_path, "a") as log:
            log.write("GET %s\n" % self.path)
        try:
            with open(routes_path) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        route = routes.get(self.path.split("?", 1)[0])
        if route is None:
            route = {"status": 404, "body": "no route"}
        if route.get("stall"):
            time.sleep(route["stall"])
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode("utf-8")
        self.send_response(route.get("status", 200))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        if "location" in route:
            self.send_header("Location", route["location"])
        if route.get("content_length", 0) >= 0:
            self.send_header("Content-Length", str(route.get("content_length", len(body))))
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            self.wfile.write(body)
            self.wfile.flush()
        except OSError:
            pass
        self.close_connection = True


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    # The handshake runs on the request's own thread, so a client that refuses the certificate
    # (or stalls) never holds up the others.
    def finish_request(self, request, client_address):
        try:
            request = context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        super().finish_request(request, client_address)


class PlainServer(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
plain = PlainServer(("127.0.0.1", 0), Handler)
threading.Thread(target=plain.serve_forever, daemon=True).start()
print(server.server_address[1], plain.server_address[1], flush=True)
server.serve_forever()
