#!/usr/bin/env node
// The unit's MAVLink outside world, on node-mavlink (never on the project's own codec).
//   linkserver.js server [--host H] [--port 10000]
//       the link server: answers every AUTH with AUTH_RESULT 0 (accepted)
//   linkserver.js fc --tty PATH [--rate HZ]
//       a flight controller on a serial device: HEARTBEAT each second, ATTITUDE at HZ
//   linkserver.js frame NAME JSON
//       prints one MAVLink 2 frame (sysid 255, compid 190) of the common set in hex
// Every frame received or sent is one JSON line on standard output:
//   {"dir": "in"|"out", "msgid", "name", "seq", "sysid", "compid", "fields", "hex"}
// Frames that fail their checksum are counted, not shown. TERM and INT end it.
'use strict'
const dgram = require('dgram')
const fs = require('fs')
const tty = require('tty')
const { PassThrough } = require('stream')
const {
  MavLinkPacketSplitter, MavLinkPacketParser, MavLinkProtocolV2, minimal, common,
} = require('node-mavlink')
const { link, REGISTRY, packetFields } = require('./mavlink_dialect')

const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')

function option(args, name, fallback) {
  const i = args.indexOf(name)
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback
}

// A byte stream in, one callback per frame whose checksum verifies.
function frameReader(onPacket) {
  const source = new PassThrough()
  const splitter = new MavLinkPacketSplitter()
  source.pipe(splitter).pipe(new MavLinkPacketParser()).on('data', onPacket)
  return { write: (bytes) => source.write(bytes), splitter }
}

function describe(dir, packet) {
  const { fields } = packetFields(packet)
  const clazz = REGISTRY[packet.header.msgid]
  return {
    dir, msgid: packet.header.msgid, name: clazz ? clazz.MSG_NAME : null, seq: packet.header.seq,
    sysid: packet.header.sysid, compid: packet.header.compid, fields, hex: packet.buffer.toString('hex'),
  }
}

function sent(bytes) {
  // What we send is logged as node-mavlink itself reads it back.
  frameReader((packet) => say(describe('out', packet))).write(bytes)
}

function onStop(fn) {
  for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, fn)
}

function runServer(args) {
  const host = option(args, '--host', '127.0.0.1')
  const port = Number(option(args, '--port', '10000'))
  const socket = dgram.createSocket('udp4')
  const v2 = new MavLinkProtocolV2(1, 1)
  let seq = 0
  let peer = null
  const reader = frameReader((packet) => {
    say(describe('in', packet))
    if (packet.header.msgid === link.Auth.MSG_ID && peer) {
      const result = new link.AuthResult()
      result.result = 0
      const bytes = v2.serialize(result, seq++ & 0xff)
      socket.send(bytes, peer.port, peer.address)
      sent(bytes)
    }
  })
  socket.on('message', (data, rinfo) => {
    peer = rinfo
    reader.write(data)
  })
  socket.on('error', (e) => { say({ error: String(e) }); process.exit(1) })
  socket.bind(port, host, () => say({ event: 'listening', host, port }))
  onStop(() => { socket.close(); process.exit(0) })
}

function runFlightController(args) {
  const path = option(args, '--tty', null)
  const rate = Number(option(args, '--rate', '10'))
  if (!path) throw new Error('fc needs --tty PATH')
  const fd = fs.openSync(path, fs.constants.O_RDWR | fs.constants.O_NOCTTY)
  const input = new tty.ReadStream(fd)
  const v2 = new MavLinkProtocolV2(1, 1)
  let seq = 0
  const start = Date.now()
  const send = (message) => {
    const bytes = v2.serialize(message, seq++ & 0xff)
    fs.writeSync(fd, bytes)
    sent(bytes)
  }
  const reader = frameReader((packet) => say(describe('in', packet)))
  input.on('data', (data) => reader.write(data))
  input.on('error', (e) => say({ error: String(e) }))

  const heartbeat = () => {
    const hb = new minimal.Heartbeat()
    hb.type = 2; hb.autopilot = 3; hb.baseMode = 81; hb.customMode = 0; hb.systemStatus = 4; hb.mavlinkVersion = 3
    send(hb)
  }
  const attitude = () => {
    const t = (Date.now() - start) / 1000
    const a = new common.Attitude()
    a.timeBootMs = Date.now() - start
    a.roll = 0.2 * Math.sin(t); a.pitch = 0.1 * Math.cos(t); a.yaw = (t / 10) % (2 * Math.PI) - Math.PI
    a.rollspeed = 0.2 * Math.cos(t); a.pitchspeed = -0.1 * Math.sin(t); a.yawspeed = 0.1
    send(a)
  }
  heartbeat()
  const timers = [setInterval(heartbeat, 1000), setInterval(attitude, 1000 / rate)]
  say({ event: 'open', tty: path })
  onStop(() => {
    timers.forEach(clearInterval)
    input.destroy()
    process.exit(0)
  })
}

// Messages of the common set by their node-mavlink class name (CommandLong, ...).
function printFrame(name, json) {
  const clazz = common[name] || minimal[name]
  if (!clazz) throw new Error('no message ' + name)
  const message = new clazz()
  Object.assign(message, JSON.parse(json || '{}'))
  process.stdout.write(new MavLinkProtocolV2(255, 190).serialize(message, 0).toString('hex') + '\n')
}

const [role, ...rest] = process.argv.slice(2)
if (role === 'server') runServer(rest)
else if (role === 'fc') runFlightController(rest)
else if (role === 'frame') printFrame(rest[0], rest[1])
else { console.error('usage: linkserver.js server|fc|frame ...'); process.exit(2) }
