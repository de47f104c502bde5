#!/usr/bin/python3
"""The streamer's signalling server for the tests and the whole unit (python3-websockets).

    signalserver.py [--listen 0.0.0.0] [--port 8080] [--page FILE] [--token T | --refuse]
                    [--control FILE] [--ask-again]

One port:
    GET / (or /index.html)  the page FILE, for a browser viewer
    GET /viewerpeer.js      the script the viewer pages share (viewerpeer.js)
    WS  /connect?token=...  the streamer; --token T refuses any other token with 403,
                            --refuse refuses every upgrade
    WS  /viewer[?id=ID]     a viewer page; without an id it gets "viewer-<n>"
A viewer's messages go to the streamer with its id in "id"; the streamer's messages go to
the latest viewer their "id" names. A viewer's messages carrying "report" stay here. Every
viewer is greeted with {"type": "hello", "id", "control"}. With --ask-again the viewers
that came before a streamer are asked for on its behalf ({"id", "type": "request"}).

The control file, when given, is JSON ({"channels": [10 values], "available": kbit/s or
null, "telemetry": [hex frames]}); every viewer gets it at connect and, as
{"type": "control"}, whenever it changes.

Standard input, one JSON object a line:
    {"text": "..."}          a text frame to the streamer
    {"binary": "hex"}        a binary frame to the streamer
    {"close": true}          close the streamer's connection (status 1000)
    {"viewer": ID, "message": {...}}   a message to a viewer page
Standard output, one JSON object a line: {"event": "listening"}, {"event": "refused"},
{"event": "connected", "query": raw query} and {"event": "closed"} for the streamer,
{"event": "viewer", "id", "state": "connected" or "gone"}, {"event": "control"},
{"streamer": text} (binary frames as {"streamer_binary": hex}), {"viewer": ID, "sent": text},
{"page": ID, "report": ...}. TERM and INT end the server.
"""

import argparse
import asyncio
import http
import json
import os
import signal
import sys
import threading
from urllib.parse import parse_qs, urlsplit

import websockets
import websockets.server

# What the viewer pages share; they load it as /viewerpeer.js.
PEER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "viewerpeer.js")


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def file_response(path, kind):
    with open(path, "rb") as f:
        body = f.read()
    return http.HTTPStatus.OK, [("Content-Type", kind + "; charset=utf-8"),
                                ("Cache-Control", "no-store")], body


class Signalling:
    def __init__(self, args):
        self.page = args.page
        self.token = args.token
        self.refuse = args.refuse
        self.ask_again = args.ask_again
        self.control_path = args.control
        self.control = {}
        self.control_stamp = None
        self.streamer = None
        self.viewers = {}
        self.count = 0

    async def process_request(self, path, headers):
        url = urlsplit(path)
        if url.path == "/connect":
            if self.refuse:
                say({"event": "refused", "why": "refuse"})
                return http.HTTPStatus.FORBIDDEN, [], b"refused\n"
            if self.token is not None and parse_qs(url.query).get("token") != [self.token]:
                say({"event": "refused", "why": "token"})
                return http.HTTPStatus.FORBIDDEN, [], b"wrong token\n"
            return None
        if url.path == "/viewer":
            return None
        if url.path in ("/", "/index.html") and self.page:
            return file_response(self.page, "text/html")
        if url.path == "/viewerpeer.js":
            return file_response(PEER_SCRIPT, "text/javascript")
        return http.HTTPStatus.NOT_FOUND, [], b"not found\n"

    async def handle(self, ws, path):
        url = urlsplit(path)
        if url.path == "/connect":
            await self.serve_streamer(ws, url.query)
        else:
            await self.serve_viewer(ws, parse_qs(url.query).get("id", [None])[0])

    async def serve_streamer(self, ws, query):
        self.streamer = ws
        say({"event": "connected", "query": query})
        try:
            if self.ask_again:
                for vid in list(self.viewers):
                    await self.send(ws, json.dumps({"id": vid, "type": "request"}))
            async for raw in ws:
                if isinstance(raw, bytes):
                    say({"streamer_binary": raw.hex()})
                    continue
                say({"streamer": raw})
                try:
                    message = json.loads(raw)
                except ValueError:
                    continue
                viewer = self.viewers.get(message.get("id")) if isinstance(message, dict) else None
                if viewer is not None:
                    await self.send(viewer, raw)
        except websockets.ConnectionClosed:
            pass
        finally:
            if self.streamer is ws:
                self.streamer = None
            say({"event": "closed"})

    async def serve_viewer(self, ws, vid):
        if vid is None:
            self.count += 1
            vid = "viewer-%d" % self.count
        self.viewers[vid] = ws
        say({"event": "viewer", "id": vid, "state": "connected"})
        try:
            await self.send(ws, json.dumps({"type": "hello", "id": vid, "control": self.control}))
            async for raw in ws:
                try:
                    message = json.loads(raw)
                except ValueError:
                    continue
                if not isinstance(message, dict):
                    continue
                if "report" in message:
                    say({"page": vid, "report": message["report"]})
                    continue
                if message.get("id") != vid:
                    message["id"] = vid
                    raw = json.dumps(message)
                say({"viewer": vid, "sent": raw})
                # Without a streamer the page's request waits for --ask-again or is lost.
                if self.streamer is not None:
                    await self.send(self.streamer, raw)
        except websockets.ConnectionClosed:
            pass
        finally:
            if self.viewers.get(vid) is ws:
                del self.viewers[vid]
            say({"event": "viewer", "id": vid, "state": "gone"})

    @staticmethod
    async def send(ws, data):
        try:
            await ws.send(data)
        except websockets.ConnectionClosed:
            pass

    async def command(self, line):
        order = json.loads(line)
        if "viewer" in order:
            viewer = self.viewers.get(order["viewer"])
            if viewer is not None:
                await self.send(viewer, json.dumps(order["message"]))
            return
        if self.streamer is None:
            say({"error": "no streamer connected", "order": order})
            return
        if "text" in order:
            await self.streamer.send(order["text"])
        elif "binary" in order:
            await self.streamer.send(bytes.fromhex(order["binary"]))
        elif order.get("close"):
            await self.streamer.close(1000, "test")

    def read_control(self):
        try:
            stamp = os.stat(self.control_path).st_mtime_ns
        except FileNotFoundError:
            stamp = None
        if stamp == self.control_stamp:
            return False
        self.control_stamp = stamp
        try:
            with open(self.control_path) as f:
                self.control = json.load(f)
        except (OSError, ValueError) as e:
            say({"event": "control", "error": str(e)})
            return False
        say({"event": "control", "control": self.control})
        return True

    async def watch_control(self):
        while True:
            if self.read_control():
                for ws in list(self.viewers.values()):
                    await self.send(ws, json.dumps({"type": "control", "control": self.control}))
            await asyncio.sleep(0.2)

    async def take_orders(self, lines):
        while True:
            line = await lines.get()
            if line is None:
                return  # no more orders; the server goes on
            if line.strip():
                try:
                    await self.command(line)
                except Exception as e:  # a bad order is reported, the server goes on
                    say({"error": repr(e)})


async def serve(args):
    signalling = Signalling(args)
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    lines = asyncio.Queue()

    def read_stdin():
        try:
            for line in sys.stdin:
                loop.call_soon_threadsafe(lines.put_nowait, line)
        except (OSError, ValueError) as e:
            loop.call_soon_threadsafe(say, {"error": "standard input: %s" % e})
        finally:
            loop.call_soon_threadsafe(lines.put_nowait, None)

    threading.Thread(target=read_stdin, daemon=True).start()
    tasks = [asyncio.ensure_future(signalling.take_orders(lines))]
    if args.control:
        signalling.read_control()
        tasks.append(asyncio.ensure_future(signalling.watch_control()))
    async with websockets.server.serve(signalling.handle, args.listen, args.port,
                                       process_request=signalling.process_request,
                                       max_size=None):
        say({"event": "listening", "address": args.listen, "port": args.port})
        await stop
        for task in tasks:
            task.cancel()


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("--listen", default="0.0.0.0")
    ap.add_argument("--port", type=int, default=8080)
    ap.add_argument("--page")
    ap.add_argument("--token")
    ap.add_argument("--refuse", action="store_true")
    ap.add_argument("--control")
    ap.add_argument("--ask-again", action="store_true")
    asyncio.run(serve(ap.parse_args()))


if __name__ == "__main__":
    main()
