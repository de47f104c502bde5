"""Signalling between a peer program speaking JSON lines and a browser page.

    browserrelay.py --listen ADDR --port N -- PEER-COMMAND...

Starts the peer; its first line with "type": "offer" is the offer. Serves on ADDR:N
    GET  /        the page (answers the offer, checks media and data channels)
    GET  /offer   the offer, once the peer has made it
    POST /answer  the page's answer, written to the peer's standard input
    POST /result  the page's findings
Every other line of the peer and every finding of the page goes to standard output as
one JSON line ({"peer": ...} or {"page": ...}); "listening" is printed once serving.
The relay ends when the peer ends, and ends the peer when it is itself told to stop.
"""

import argparse
import json
import signal
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE = r"""<!doctype html>
<html><body>
<video id="v" autoplay muted playsinline></video>
<audio id="a" autoplay></audio>
<script>
const post = (path, body) => fetch(path, {method: 'POST', body: JSON.stringify(body)});
const channels = {};

function watch(ch) {
  ch.binaryType = 'arraybuffer';
  const seen = channels[ch.label] = {
    label: ch.label, ordered: ch.ordered, maxRetransmits: ch.maxRetransmits,
    open: false, texts: [], binaries: []
  };
  // The channels may drop messages (no retransmits): ping until an echo comes back.
  const ping = () => {
    if (ch.readyState !== 'open') return;
    seen.open = true;
    if (!seen.texts.includes('ping ' + ch.label)) ch.send('ping ' + ch.label);
    if (!seen.binaries.length) ch.send(new Uint8Array([0, 1, 2, 253, 254, 255, ch.label.length]));
  };
  ch.onopen = ping;
  ping();
  setInterval(ping, 1000);
  ch.onmessage = (e) => {
    if (typeof e.data === 'string') seen.texts.push(e.data);
    else seen.binaries.push(Array.from(new Uint8Array(e.data)));
  };
}

async function main() {
  const offer = await (await fetch('/offer')).json();
  const pc = new RTCPeerConnection();
  pc.ondatachannel = (e) => watch(e.channel);
  pc.ontrack = (e) => {
    const el = document.getElementById(e.track.kind === 'video' ? 'v' : 'a');
    el.srcObject = e.streams[0] || new MediaStream([e.track]);
    el.play().catch(() => {});
  };
  await pc.setRemoteDescription(offer);
  await pc.setLocalDescription(await pc.createAnswer());
  // The peer reads candidates from the answer only: wait for all of them.
  await new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') resolve(); };
    setTimeout(resolve, 15000);
  });
  await post('/answer', {type: pc.localDescription.type, sdp: pc.localDescription.sdp});
  setInterval(async () => {
    const stats = {inbound: [], remoteOutbound: []};
    (await pc.getStats()).forEach((s) => {
      if (s.type === 'inbound-rtp')
        stats.inbound.push({kind: s.kind, ssrc: s.ssrc, packetsReceived: s.packetsReceived,
                            framesDecoded: s.framesDecoded, codecId: s.codecId});
      if (s.type === 'remote-outbound-rtp')
        stats.remoteOutbound.push({kind: s.kind, ssrc: s.ssrc, reportsSent: s.reportsSent,
                                   packetsSent: s.packetsSent});
    });
    post('/result', {connectionState: pc.connectionState, stats, channels});
  }, 1000);
}
main().catch((e) => post('/result', {error: String(e)}));
</script></body></html>
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("peer", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.peer[1:] if args.peer[:1] == ["--"] else args.peer
    if not command:
        parser.error("no peer command")

    out_lock = threading.Lock()

    def say(obj):
        with out_lock:
            sys.stdout.write(json.dumps(obj) + "\n")
            sys.stdout.flush()

    peer = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    offer = {}
    offer_ready = threading.Event()

    def read_peer():
        for raw in peer.stdout:
            try:
                line = json.loads(raw)
            except ValueError:
                say({"peer": {"text": raw.decode(errors="replace").rstrip()}})
                continue
            if line.get("type") == "offer" and not offer_ready.is_set():
                offer.update(line)
                offer_ready.set()
                say({"peer": {"event": "offer"}})
            else:
                say({"peer": line})

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def reply(self, status, body=b"", kind="text/plain"):
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path == "/":
                self.reply(200, PAGE.encode(), "text/html")
            elif self.path == "/offer":
                if offer_ready.wait(60):
                    self.reply(200, json.dumps(offer).encode(), "application/json")
                else:
                    self.reply(503, b"no offer")
            else:
                self.reply(404)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            try:
                data = json.loads(body)
            except ValueError:
                return self.reply(400, b"not JSON")
            if self.path == "/answer":
                try:
                    peer.stdin.write((json.dumps(data) + "\n").encode())
                    peer.stdin.flush()
                except OSError:
                    return self.reply(410, b"peer gone")
                say({"page": {"answered": True}})
                self.reply(204)
            elif self.path == "/result":
                say({"page": data})
                self.reply(204)
            else:
                self.reply(404)

    server = ThreadingHTTPServer((args.listen, args.port), Handler)
    server.daemon_threads = True

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    reader = threading.Thread(target=read_peer, daemon=True)
    reader.start()

    def wait_peer():
        peer.wait()
        reader.join(5)
        say({"peer": {"event": "ended", "status": peer.returncode}})
        stop()

    threading.Thread(target=wait_peer, daemon=True).start()
    say({"relay": "listening"})
    server.serve_forever()
    server.server_close()
    if peer.poll() is None:
        peer.terminate()
        try:
            peer.wait(10)
        except subprocess.TimeoutExpired:
            peer.kill()
            peer.wait()


if __name__ == "__main__":
    main()
