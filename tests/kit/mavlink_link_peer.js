#!/usr/bin/env node
// A MAVLink peer of the link client on npm node-mavlink: the server or the flight controller.
//   mavlink_link_peer.js udp PORT     UDP on 0.0.0.0:PORT; sends go to the last sender
//   mavlink_link_peer.js serial PATH  a tty (the flight controller's end of a pty pair)
// Standard output, one JSON line each:
//   {"ready": true}                                  listening
//   {"datagram": HEX, "t": ms}                       every UDP datagram, as received
//   {"bytes": HEX, "t": ms}                          every read from the tty
//   {"frame": {...header, fields, raw: HEX}, "t": ms} every frame node-mavlink accepts
//   {"sent": HEX}                                    after each command
// Standard input, one JSON command a line:
//   {"msg": NAME, "fields": {...}, "sysid": 255, "compid": 190, "seq": 0, "v1": false, "sign": false}
//     a message packed by node-mavlink (64-bit fields as decimal strings)
//   {"raw": HEX}    these bytes as they are
//   "dry": true in either: only packed and printed, not sent
'use strict'
const dgram = require('dgram')
const fs = require('fs')
const readline = require('readline')
const { PassThrough } = require('stream')
const {
  MavLinkPacketSplitter, MavLinkPacketParser, MavLinkProtocolV1, MavLinkProtocolV2,
  MavLinkPacketSignature,
} = require('node-mavlink')
const { messageClass, packetFields } = require('./mavlink_dialect')

const started = process.hrtime.bigint()
const now = () => Number(process.hrtime.bigint() - started) / 1e6
const say = (o) => process.stdout.write(JSON.stringify(o) + '\n')

function frameReader() {
  const source = new PassThrough()
  source.pipe(new MavLinkPacketSplitter()).pipe(new MavLinkPacketParser()).on('data', (packet) => {
    const h = packet.header
    say({
      frame: {
        magic: h.magic, msgid: h.msgid, seq: h.seq, sysid: h.sysid, compid: h.compid,
        len: h.payloadLength, signed: packet.signature !== null, raw: packet.buffer.toString('hex'),
        ...packetFields(packet),
      },
      t: now(),
    })
  })
  return source
}

function pack(cmd) {
  const clazz = messageClass(cmd.msg)
  if (!clazz) throw new Error('unknown message ' + cmd.msg)
  const m = new clazz()
  for (const f of clazz.FIELDS) {
    if (!(f.source in (cmd.fields || {})) && !(f.name in (cmd.fields || {}))) continue
    const v = f.source in cmd.fields ? cmd.fields[f.source] : cmd.fields[f.name]
    m[f.name] = f.type.startsWith('uint64') || f.type.startsWith('int64') ? BigInt(v) : v
  }
  const sysid = cmd.sysid ?? 255
  const compid = cmd.compid ?? 190
  if (cmd.v1) return new MavLinkProtocolV1(sysid, compid).serialize(m, cmd.seq ?? 0)
  if (!cmd.sign) return new MavLinkProtocolV2(sysid, compid).serialize(m, cmd.seq ?? 0)
  const signing = new MavLinkProtocolV2(sysid, compid, MavLinkProtocolV2.IFLAG_SIGNED)
  return signing.sign(signing.serialize(m, cmd.seq ?? 0), 1, MavLinkPacketSignature.key('link test'), 1700000000000)
}

function commands(send) {
  readline.createInterface({ input: process.stdin }).on('line', (line) => {
    if (!line.trim()) return
    const cmd = JSON.parse(line)
    const bytes = cmd.raw !== undefined ? Buffer.from(cmd.raw, 'hex') : pack(cmd)
    if (!cmd.dry) send(bytes)
    say({ sent: bytes.toString('hex') })
  }).on('close', () => process.exit(0))
}

const [mode, where] = process.argv.slice(2)
if (mode === 'udp') {
  const socket = dgram.createSocket('udp4')
  const frames = frameReader()
  let peer = null
  socket.on('message', (data, rinfo) => {
    peer = rinfo
    say({ datagram: data.toString('hex'), t: now() })
    frames.write(data)
  })
  socket.bind(Number(where), '0.0.0.0', () => say({ ready: true }))
  commands((bytes) => { if (peer) socket.send(bytes, peer.port, peer.address) })
} else if (mode === 'serial') {
  const fd = fs.openSync(where, 'r+')
  const frames = frameReader()
  fs.createReadStream(null, { fd, autoClose: false }).on('data', (chunk) => {
    say({ bytes: chunk.toString('hex'), t: now() })
    frames.write(chunk)
  })
  say({ ready: true })
  commands((bytes) => fs.writeSync(fd, bytes))
} else {
  console.error('usage: mavlink_link_peer.js udp PORT | serial PATH')
  process.exit(2)
}
