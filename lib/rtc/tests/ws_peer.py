#!/usr/bin/env python3
"""WebSocket server peer for the WebSocket client's tests (python3-websockets).

Usage: ws_peer.py [CERT KEY]  -- listens on a free port of 127.0.0.1 (TLS with the
certificate and key when given), prints "PORT <n>", and for each connection, chosen
by the request path:
  /echo        echoes every message, text as text and bytes as bytes
  /info...     first sends {"path": request target, "host": Host header}, then echoes
  /fragments   sends a text and a binary message in several fragments, then echoes
  /ping        pings, and once the pong arrives sends "pong received", then echoes
  /close       closes with status 4001 "bye"
  /forbidden   refuses the upgrade with HTTP 403
When a connection ends it prints "CLOSED <status the client sent>". Ends when its
standard input closes.
"""
import asyncio
import http
import json
import ssl
import sys

import websockets


async def echo(ws):
    async for message in ws:
        await ws.send(message)


async def handler(ws, path=None):
    path = ws.path
    try:
        if path.startswith("/info"):
            await ws.send(json.dumps({"path": path, "host": ws.request_headers.get("Host")}))
            await echo(ws)
        elif path == "/fragments":
            await ws.send(["Hello, ", "fragmented ", "wörld"])
            await ws.send([b"\x00\x01", b"\x02", b"\xff"])
            await echo(ws)
        elif path == "/ping":
            waiter = await ws.ping(b"are you there")
            await asyncio.wait_for(waiter, 60)
            await ws.send("pong received")
            await echo(ws)
        elif path == "/stall":
            # Reads nothing more: what the client sends piles up in front of it.
            ws.transport.pause_reading()
            await asyncio.sleep(3600)
        elif path == "/close":
            await ws.close(4001, "bye")
        else:
            await echo(ws)
    except websockets.ConnectionClosed:
        pass
    await ws.wait_closed()
    print(f"CLOSED {ws.close_code}", flush=True)


async def refuse(path, headers):
    if path == "/forbidden":
        return http.HTTPStatus.FORBIDDEN, [], b"forbidden\n"
    return None


async def main():
    context = None
    if len(sys.argv) == 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[1], sys.argv[2])
    loop = asyncio.get_running_loop()
    done = loop.create_future()

    def on_stdin():
        if not sys.stdin.buffer.read1(4096) and not done.done():
            done.set_result(None)

    loop.add_reader(sys.stdin.fileno(), on_stdin)
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, process_request=refuse,
                                ping_interval=None, max_size=4 * 1024 * 1024) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"PORT {port}", flush=True)
        await done


asyncio.run(main())
