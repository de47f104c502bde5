"""The link client's side of the streamer's two UDP channels, for the tests.

    linkpeer.py [--rc-port 9000] [--relay-port 9010] [--period 0.2] [--long N]

Listens on 127.0.0.1:rc-port and prints each datagram as {"rc": hex}. Sends
"link <n>" to 127.0.0.1:relay-port every period (and, with --long N, a datagram of N
bytes 0xAA after each one), and prints each datagram that comes back to that socket
as {"reply": hex}. Prints {"event": "ready"} once both sockets are open.
"""

import argparse
import json
import select
import socket
import sys
import time


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rc-port", type=int, default=9000)
    parser.add_argument("--relay-port", type=int, default=9010)
    parser.add_argument("--period", type=float, default=0.2)
    parser.add_argument("--long", type=int, default=0)
    args = parser.parse_args()

    rc = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rc.bind(("127.0.0.1", args.rc_port))
    relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    relay.bind(("127.0.0.1", 0))
    say({"event": "ready"})

    count = 0
    next_send = time.monotonic()
    while True:
        now = time.monotonic()
        if now >= next_send:
            try:
                relay.sendto(b"link %d" % count, ("127.0.0.1", args.relay_port))
                if args.long:
                    relay.sendto(b"\xaa" * args.long, ("127.0.0.1", args.relay_port))
            except OSError:
                pass  # the streamer may not be up yet: the next turn tries again
            count += 1
            next_send = now + args.period
        ready, _, _ = select.select([rc, relay], [], [], max(0.0, next_send - now))
        for sock in ready:
            try:
                data = sock.recv(65536)
            except OSError:
                continue
            say({"rc": data.hex()} if sock is rc else {"reply": data.hex()})


if __name__ == "__main__":
    main()
