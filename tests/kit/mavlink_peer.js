#!/usr/bin/env node
// An independent MAVLink peer (npm node-mavlink) for the tests.
//   mavlink_peer.js parse FILE   frames in FILE, one JSON line per accepted frame, then a summary line
//   mavlink_peer.js write FILE   writes a fixed set of frames (see writeFrames) to FILE
// The link dialect messages are registered as custom definitions with their CRC extras.
'use strict'
const fs = require('fs')
const { PassThrough } = require('stream')
const {
  MavLinkData, MavLinkPacketField, MavLinkPacketSplitter, MavLinkPacketParser,
  MavLinkProtocolV1, MavLinkProtocolV2, MavLinkPacketSignature,
  registerCustomMessageMagicNumber, overrideMessageMagicNumber, minimal, common,
} = require('node-mavlink')

function define(id, name, magic, length, fields) {
  const clazz = class extends MavLinkData {
    constructor() {
      super()
      for (const f of fields) this[f[0]] = f[2] === 'uint64_t' ? 0n : 0
    }
  }
  clazz.MSG_ID = id
  clazz.MSG_NAME = name
  clazz.PAYLOAD_LENGTH = length
  clazz.MAGIC_NUMBER = magic
  clazz.FIELDS = fields.map(([n, ofs, type, size]) => new MavLinkPacketField(n, n, ofs, false, size, type, ''))
  // some ids of the link dialect are taken by other public dialects: ours win here
  try { registerCustomMessageMagicNumber(String(id), magic) } catch (e) { overrideMessageMagicNumber(String(id), magic) }
  return clazz
}

const link = {
  Timestamp: define(8004, 'TIMESTAMP', 136, 9, [['time_ms', 0, 'uint64_t', 8], ['kind', 8, 'uint8_t', 1]]),
  Bind: define(8005, 'BIND', 28, 8, [['time_ms', 0, 'uint64_t', 8]]),
  Auth: define(52020, 'AUTH', 18, 16, [['imei', 0, 'uint64_t', 8], ['firmware', 8, 'uint64_t', 8]]),
  AuthResult: define(52021, 'AUTH_RESULT', 121, 1, [['result', 0, 'uint8_t', 1]]),
}

const REGISTRY = { ...minimal.REGISTRY, ...common.REGISTRY }
for (const c of Object.values(link)) REGISTRY[c.MSG_ID] = c

const plain = (v) => (typeof v === 'bigint' ? v.toString() : v)

function parse(file) {
  const source = new PassThrough()
  const splitter = new MavLinkPacketSplitter()
  const reader = source.pipe(splitter).pipe(new MavLinkPacketParser())
  reader.on('data', (packet) => {
    const clazz = REGISTRY[packet.header.msgid]
    const fields = {}
    if (clazz) {
      const data = packet.protocol.data(packet.payload, clazz)
      for (const f of clazz.FIELDS) fields[f.source] = Array.isArray(data[f.name]) ? data[f.name].map(plain) : plain(data[f.name])
    }
    console.log(JSON.stringify({
      magic: packet.header.magic, msgid: packet.header.msgid, seq: packet.header.seq,
      sysid: packet.header.sysid, compid: packet.header.compid, len: packet.header.payloadLength,
      incompat: packet.header.incompatibilityFlags, signed: packet.signature !== null,
      known: Boolean(clazz), fields,
    }))
  })
  reader.on('end', () => {
    console.log(JSON.stringify({ summary: {
      valid: splitter.validPackages, invalid: splitter.invalidPackages, unknown: splitter.unknownPackagesCount,
    } }))
  })
  source.end(fs.readFileSync(file))
}

function writeFrames(file) {
  const v2 = new MavLinkProtocolV2(1, 1)
  const frames = []

  const hb = new minimal.Heartbeat()
  hb.type = 2; hb.autopilot = 3; hb.baseMode = 81; hb.customMode = 4; hb.systemStatus = 4; hb.mavlinkVersion = 3
  frames.push(v2.serialize(hb, 5))

  const read = new common.ParamRequestRead()
  read.targetSystem = 1; read.targetComponent = 191; read.paramId = 'ZEL_DOMAIN'; read.paramIndex = -1
  frames.push(new MavLinkProtocolV2(255, 190).serialize(read, 6))

  const rc = new common.RcChannelsOverride()
  rc.targetSystem = 1; rc.targetComponent = 1
  for (let i = 1; i <= 18; i++) rc[`chan${i}Raw`] = i <= 10 ? 1000 + i : 0
  frames.push(new MavLinkProtocolV2(255, 190).serialize(rc, 7))

  const text = new common.StatusText()
  text.severity = 6; text.text = 'v1 text'
  frames.push(new MavLinkProtocolV1(1, 1).serialize(text, 8))

  const result = new link.AuthResult()
  result.result = 2
  frames.push(v2.serialize(result, 9))

  const ts = new link.Timestamp()
  ts.time_ms = 1700000000123n; ts.kind = 2
  frames.push(v2.serialize(ts, 10))

  const list = new common.ParamRequestList()
  list.targetSystem = 1; list.targetComponent = 191
  const key = MavLinkPacketSignature.key('relay test key')
  const signing = new MavLinkProtocolV2(1, 1, MavLinkProtocolV2.IFLAG_SIGNED)
  frames.push(signing.sign(signing.serialize(list, 11), 3, key, 1700000000000))

  fs.writeFileSync(file, Buffer.concat(frames))
}

const [mode, file] = process.argv.slice(2)
if (mode === 'parse') parse(file)
else if (mode === 'write') writeFrames(file)
else { console.error('usage: mavlink_peer.js parse|write FILE'); process.exit(2) }
