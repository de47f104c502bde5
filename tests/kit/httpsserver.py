#!/usr/bin/env python3
"""HTTPS test server with a throwaway certificate authority.

Run as a program (tests in any language start it as a subprocess):

    httpsserver.py --dir DIR [--port N] [--bind ADDR] [--plain] [--untrusted] [--name HOST]...

DIR holds everything the test and the server share:
  ca.crt          the authority to trust (made with the openssl command line on first use)
  port            the listening port, written once the server accepts connections
  routes.json     read at every request: {"METHOD /path" or "/path": route}, where a route
                  is {"status": 200, "body": "...", "headers": {...}, "delay": seconds,
                  "silent": true, "redirect": "url", "file": path, "trickle": seconds,
                  "die_after": bytes}; "file" serves the bytes of a file (a path
                  relative to DIR) as the body; "trickle" sends the body one byte every
                  so many seconds; "die_after" closes the connection after that many
                  bytes of the body; unknown paths answer 404
  requests.jsonl  one line per request: {"method", "path", "headers": [[name, value]...],
                  "body"}

--untrusted serves a certificate of a second authority that is never written as ca.crt,
so a client that trusts ca.crt (or the system) refuses it. --plain serves plain HTTP.

From Python (pytest), HttpsServer runs the same program, on the machine or inside a
unit sandbox.
"""

import argparse
import http.server
import json
import os
import select
import socket
import ssl
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SILENCE_LIMIT = 300  # seconds a silent route holds a connection before it lets go


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _make_authority(folder, common_name):
    os.makedirs(folder, exist_ok=True)
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "30",
             "-subj", "/CN=" + common_name,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)


def _make_server_cert(folder, names):
    sans = []
    for n in names:
        try:
            socket.inet_pton(socket.AF_INET6 if ":" in n else socket.AF_INET, n)
            sans.append("IP:" + n)
        except OSError:
            sans.append("DNS:" + n)
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                "subjectAltName=" + ",".join(sans) + "\n")
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=" + names[0],
             cwd=folder)
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.crt", "-days", "30", "-extfile", "server.ext",
             cwd=folder)


def make_certificates(folder, names=("localhost", "127.0.0.1"), untrusted=False):
    """Returns (certificate, key) for the server; folder/ca.crt is the authority to trust."""
    names = list(names) or ["localhost", "127.0.0.1"]
    if not os.path.exists(os.path.join(folder, "ca.crt")):
        _make_authority(folder, "Vantor Test Authority")
    where = folder
    if untrusted:
        where = os.path.join(folder, "untrusted")
        if not os.path.exists(os.path.join(where, "ca.crt")):
            _make_authority(where, "Unknown Authority")
    _make_server_cert(where, names)
    return os.path.join(where, "server.crt"), os.path.join(where, "server.key")


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kit-https/1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def _route(self):
        try:
            with open(self.server.routes_file) as f:
                routes = json.load(f)
        except FileNotFoundError:
            routes = {}
        path = self.path.split("?", 1)[0]
        return routes.get(self.command + " " + path, routes.get(path))

    def _record(self, body):
        entry = {"method": self.command, "path": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()],
                 "body": body.decode("utf-8", errors="replace")}
        with self.server.record_lock, open(self.server.requests_file, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def _hold_silently(self):
        end = time.monotonic() + SILENCE_LIMIT
        conn = self.connection
        while time.monotonic() < end:
            ready, _, _ = select.select([conn], [], [], 0.5)
            if ready:
                try:
                    if not conn.recv(4096):
                        break
                except (OSError, ssl.SSLError):
                    break
        self.close_connection = True

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        self._record(body)
        route = self._route()
        if route is None:
            route = {"status": 404, "body": "no route"}
        if route.get("delay"):
            time.sleep(float(route["delay"]))
        if route.get("silent"):
            self._hold_silently()
            return
        status = int(route.get("status", 302 if route.get("redirect") else 200))
        if route.get("file"):
            with open(os.path.join(os.path.dirname(self.server.routes_file), route["file"]), "rb") as f:
                data = f.read()
        else:
            data = route.get("body", "").encode("utf-8")
        self.send_response(status)
        for name, value in (route.get("headers") or {}).items():
            self.send_header(name, value)
        if route.get("redirect"):
            self.send_header("Location", route["redirect"])
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if route.get("die_after") is not None:
            self.wfile.write(data[:int(route["die_after"])])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if route.get("trickle"):
            try:
                for i in range(len(data)):
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    time.sleep(float(route["trickle"]))
            except (OSError, ssl.SSLError):
                self.close_connection = True
            return
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _serve


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    tls = None

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so a client
        # that never finishes it cannot stall the others.
        if self.tls is not None:
            request.settimeout(SILENCE_LIMIT)
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (OSError, ssl.SSLError) as e:
                sys.stderr.write("handshake with %s failed: %s\n" % (client_address, e))
                return
        try:
            super().finish_request(request, client_address)
        finally:
            if request is not None and isinstance(request, ssl.SSLSocket):
                try:
                    request.close()
                except OSError:
                    pass


def serve(folder, port=0, bind="127.0.0.1", plain=False, untrusted=False, names=()):
    os.makedirs(folder, exist_ok=True)
    family = socket.AF_INET6 if ":" in bind else socket.AF_INET
    _Server.address_family = family
    server = _Server((bind, port), _Handler)
    server.routes_file = os.path.join(folder, "routes.json")
    server.requests_file = os.path.join(folder, "requests.jsonl")
    server.record_lock = threading.Lock()
    if not plain:
        cert, key = make_certificates(folder, names, untrusted)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.tls = ctx
    tmp = os.path.join(folder, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, os.path.join(folder, "port"))
    server.serve_forever()


class HttpsServer:
    """The server above as a subprocess, driven from a test.

    With a sandbox, the server runs inside it and `folder` is a path inside the sandbox.
    """

    def __init__(self, folder, *, plain=False, untrusted=False, port=0, bind="127.0.0.1",
                 names=(), sandbox=None, python=None):
        self.folder = folder
        self.plain = plain
        self.sandbox = sandbox
        self.host_folder = sandbox.host_path(folder) if sandbox else folder
        self._args = [python or sys.executable, os.path.join(HERE, "httpsserver.py"),
                      "--dir", folder, "--port", str(port), "--bind", bind]
        self._args += ["--plain"] if plain else []
        self._args += ["--untrusted"] if untrusted else []
        for n in names:
            self._args += ["--name", n]
        self.bind = bind
        self.port = None
        self.proc = None

    def _host(self, name):
        return os.path.join(self.host_folder, name)

    def start(self, wait=60):
        os.makedirs(self.host_folder, exist_ok=True)
        if self.sandbox:
            self.proc = self.sandbox.start(self._args, name="https-server")
        else:
            log = open(self._host("server.log"), "ab")
            self.proc = subprocess.Popen(self._args, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT)
            log.close()
        end = time.monotonic() + wait
        while time.monotonic() < end:
            try:
                with open(self._host("port")) as f:
                    self.port = int(f.read())
                return self
            except (FileNotFoundError, ValueError):
                pass
            if self.proc.poll() is not None:
                raise RuntimeError("test server ended with %s" % self.proc.returncode)
            time.sleep(0.05)
        raise RuntimeError("test server did not listen within %s s" % wait)

    @property
    def ca_file(self):
        """The authority to trust, as a path in the server's own file system."""
        return os.path.join(self.folder, "ca.crt")

    def url(self, host=None):
        scheme = "http" if self.plain else "https"
        return "%s://%s:%d" % (scheme, host or self.bind, self.port)

    def route(self, path, method=None, **spec):
        routes = self._routes()
        routes[(method + " " + path) if method else path] = spec
        tmp = self._host("routes.json.tmp")
        with open(tmp, "w") as f:
            json.dump(routes, f)
        os.rename(tmp, self._host("routes.json"))

    def _routes(self):
        try:
            with open(self._host("routes.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def requests(self):
        try:
            with open(self._host("requests.jsonl")) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--plain", action="store_true")
    ap.add_argument("--untrusted", action="store_true")
    ap.add_argument("--name", action="append", default=[])
    a = ap.parse_args()
    serve(a.dir, a.port, a.bind, a.plain, a.untrusted, a.name)


if __name__ == "__main__":
    main()
