#!/usr/bin/python3
"""The signalling server of the unit's streamer, and the viewer page it serves.

    server.py [--listen 0.0.0.0] [--port 8080] [--token T] [--control FILE]

One port (python3-websockets):
    GET /                   the viewer page (index.html beside this file)
    WS  /connect?token=T    the streamer (a wrong token is refused with 403)
    WS  /viewer             a viewer page; it gets the id "viewer-<n>"
A viewer's messages go to the streamer with its id added; the streamer's messages go to
the viewer their "id" names. The viewer's {"type": "report"} messages stay here: each is
one JSON line on standard output ({"id", "report"}), as are the events ({"event": ...}).
The control file, when given, is JSON ({"channels": [10 values], "available": kbit/s or
null, "telemetry": [hex frames]}); every viewer gets it at connect and whenever it
changes. TERM and INT end the server.
"""

import argparse
import asyncio
import http
import json
import os
import signal
import sys
from urllib.parse import parse_qs, urlsplit

import websockets
import websockets.server

HERE = os.path.dirname(os.path.abspath(__file__))


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Signalling:
    def __init__(self, token, control_path):
        self.token = token
        self.control_path = control_path
        self.control = {}
        self.control_stamp = None
        self.streamer = None
        self.viewers = {}
        self.count = 0

    async def process_request(self, path, headers):
        url = urlsplit(path)
        if url.path == "/connect":
            if self.token is not None and parse_qs(url.query).get("token") != [self.token]:
                say({"event": "refused", "why": "token"})
                return http.HTTPStatus.FORBIDDEN, [], b"wrong token\n"
            return None
        if url.path == "/viewer":
            return None
        if url.path in ("/", "/index.html"):
            with open(os.path.join(HERE, "index.html"), "rb") as f:
                body = f.read()
            return http.HTTPStatus.OK, [("Content-Type", "text/html; charset=utf-8"),
                                        ("Cache-Control", "no-store")], body
        return http.HTTPStatus.NOT_FOUND, [], b"not found\n"

    async def handle(self, ws, path):
        if urlsplit(path).path == "/connect":
            await self.serve_streamer(ws)
        else:
            await self.serve_viewer(ws)

    async def serve_streamer(self, ws):
        self.streamer = ws
        say({"event": "streamer", "state": "connected"})
        # Viewers that came first are offered to the new streamer.
        for vid in list(self.viewers):
            await self.send(ws, {"id": vid, "type": "request"})
        try:
            async for raw in ws:
                try:
                    message = json.loads(raw)
                except ValueError:
                    say({"event": "streamer-text", "text": str(raw)[:200]})
                    continue
                viewer = self.viewers.get(message.get("id")) if isinstance(message, dict) else None
                if message.get("type") in ("offer", "answer"):
                    say({"event": message["type"], "id": message.get("id")})
                if viewer is not None:
                    await self.send(viewer, message)
        finally:
            if self.streamer is ws:
                self.streamer = None
            say({"event": "streamer", "state": "gone"})

    async def serve_viewer(self, ws):
        self.count += 1
        vid = "viewer-%d" % self.count
        self.viewers[vid] = ws
        say({"event": "viewer", "id": vid, "state": "connected"})
        try:
            await self.send(ws, {"type": "hello", "id": vid, "control": self.control})
            async for raw in ws:
                try:
                    message = json.loads(raw)
                except ValueError:
                    continue
                if not isinstance(message, dict):
                    continue
                if message.get("type") == "report":
                    say({"id": vid, "report": message.get("report")})
                    continue
                message["id"] = vid
                if message.get("type") in ("request", "answer"):
                    say({"event": message["type"], "id": vid})
                # Without a streamer the request is made again when one connects.
                if self.streamer is not None:
                    await self.send(self.streamer, message)
        finally:
            self.viewers.pop(vid, None)
            say({"event": "viewer", "id": vid, "state": "gone"})

    @staticmethod
    async def send(ws, message):
        try:
            await ws.send(json.dumps(message))
        except websockets.ConnectionClosed:
            pass

    async def watch_control(self):
        while self.control_path:
            try:
                stamp = os.stat(self.control_path).st_mtime_ns
            except FileNotFoundError:
                stamp = None
            if stamp != self.control_stamp:
                self.control_stamp = stamp
                try:
                    with open(self.control_path) as f:
                        self.control = json.load(f)
                except (OSError, ValueError) as e:
                    say({"event": "control", "error": str(e)})
                else:
                    say({"event": "control", "control": self.control})
                    for ws in list(self.viewers.values()):
                        await self.send(ws, {"type": "control", "control": self.control})
            await asyncio.sleep(0.2)


async def serve(args):
    signalling = Signalling(args.token, args.control)
    if args.control and os.path.exists(args.control):
        with open(args.control) as f:
            signalling.control = json.load(f)
        signalling.control_stamp = os.stat(args.control).st_mtime_ns
    stop = asyncio.get_running_loop().create_future()
    for sig in (signal.SIGINT, signal.SIGTERM):
        asyncio.get_running_loop().add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    async with websockets.server.serve(signalling.handle, args.listen, args.port,
                                       process_request=signalling.process_request,
                                       max_size=1 << 20):
        say({"event": "listening", "address": args.listen, "port": args.port})
        watcher = asyncio.ensure_future(signalling.watch_control())
        await stop
        watcher.cancel()


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("--listen", default="0.0.0.0")
    ap.add_argument("--port", type=int, default=8080)
    ap.add_argument("--token")
    ap.add_argument("--control")
    asyncio.run(serve(ap.parse_args()))


if __name__ == "__main__":
    main()
