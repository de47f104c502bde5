"""A signalling server for the streamer's tests (python3-websockets).

    signalserver.py --port N [--refuse] [--page FILE]

WebSocket paths:
    /connect?token=...   the streamer; what it sends is printed, what the test writes
                         on standard input is sent to it
    /viewer?id=ID        a viewer page: its messages go to the streamer, the streamer's
                         messages with that "id" come back to the latest viewer of the
                         id; {"report": ...} messages are printed, not relayed
HTTP: GET /?... serves the page (FILE), for the browser on the other host.

Standard input, one JSON object a line:
    {"text": "..."}          a text frame to the streamer
    {"binary": "hex"}        a binary frame to the streamer
    {"close": true}          close the streamer's connection (status 1000)
    {"viewer": ID, "message": {...}}   a message to a viewer page
Standard output, one JSON object a line: {"event": "listening"},
{"event": "connected", "query": raw query}, {"event": "closed"},
{"streamer": text} (binary frames as {"streamer_binary": hex}),
{"viewer": ID, "sent": text}, {"page": ID, "report": ...}.
With --refuse, the streamer's upgrade is answered with 403.
"""

import argparse
import asyncio
import http
import json
import sys
import threading
import urllib.parse

import websockets


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Server:
    def __init__(self, page, refuse):
        self.page = page
        self.refuse = refuse
        self.streamer = None
        self.viewers = {}

    async def process_request(self, path, headers):
        route = urllib.parse.urlsplit(path).path
        if route == "/connect" and self.refuse:
            return http.HTTPStatus.FORBIDDEN, [], b"refused\n"
        if route in ("/connect", "/viewer"):
            return None
        if route == "/" and self.page:
            with open(self.page, "rb") as f:
                body = f.read()
            return http.HTTPStatus.OK, [("Content-Type", "text/html"),
                                        ("Cache-Control", "no-store")], body
        return http.HTTPStatus.NOT_FOUND, [], b"no such page\n"

    async def handle(self, ws, path):
        parts = urllib.parse.urlsplit(path)
        if parts.path == "/connect":
            await self.serve_streamer(ws, parts.query)
        else:
            query = urllib.parse.parse_qs(parts.query)
            await self.serve_viewer(ws, query.get("id", [""])[0])

    async def serve_streamer(self, ws, query):
        self.streamer = ws
        say({"event": "connected", "query": query})
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    say({"streamer_binary": message.hex()})
                    continue
                say({"streamer": message})
                try:
                    viewer = self.viewers.get(json.loads(message).get("id"))
                except (ValueError, AttributeError):
                    viewer = None
                if viewer is not None:
                    await viewer.send(message)
        except websockets.ConnectionClosed:
            pass
        finally:
            if self.streamer is ws:
                self.streamer = None
            say({"event": "closed"})

    async def serve_viewer(self, ws, vid):
        self.viewers[vid] = ws
        try:
            async for message in ws:
                try:
                    value = json.loads(message)
                except ValueError:
                    continue
                if isinstance(value, dict) and "report" in value:
                    say({"page": vid, "report": value["report"]})
                    continue
                say({"viewer": vid, "sent": message})
                if self.streamer is not None:
                    await self.streamer.send(message)
        except websockets.ConnectionClosed:
            pass
        finally:
            if self.viewers.get(vid) is ws:
                del self.viewers[vid]

    async def command(self, line):
        order = json.loads(line)
        if "viewer" in order:
            viewer = self.viewers.get(order["viewer"])
            if viewer is not None:
                await viewer.send(json.dumps(order["message"]))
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


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="0.0.0.0")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--page")
    parser.add_argument("--refuse", action="store_true")
    args = parser.parse_args()
    server = Server(args.page, args.refuse)
    loop = asyncio.get_running_loop()
    lines = asyncio.Queue()

    def read_stdin():
        for line in sys.stdin:
            loop.call_soon_threadsafe(lines.put_nowait, line)
        loop.call_soon_threadsafe(lines.put_nowait, None)

    threading.Thread(target=read_stdin, daemon=True).start()
    async with websockets.serve(server.handle, args.host, args.port,
                                process_request=server.process_request, max_size=None):
        say({"event": "listening"})
        while True:
            line = await lines.get()
            if line is None:
                # No more orders: keep serving until told to stop by a signal.
                await asyncio.Future()
            if line.strip():
                try:
                    await server.command(line)
                except Exception as e:  # a bad order is reported, the server goes on
                    say({"error": repr(e)})


if __name__ == "__main__":
    asyncio.run(main())
