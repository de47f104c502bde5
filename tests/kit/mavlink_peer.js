#!/usr/bin/env node
// An independent MAVLink peer (npm node-mavlink) for the tests.
//   mavlink_peer.js parse FILE   frames in FILE, one JSON line per accepted frame, then a summary line
//   mavlink_peer.js write FILE   writes a fixed set of frames (see writeFrames) to FILE
// The link dialect messages are registered as custom definitions with their CRC extras.
'use strict'
const fs = require('fs')
const { PassThrough } = require('stream')
const {
  MavLinkPacketSplitter, MavLinkPacketParser, MavLinkProtocolV1, MavLinkProtocolV2, MavLinkPacketSignature,
  minimal, common,
} = require('node-mavlink')
const { link, fieldsOf } = require('./linkdialect')

function parse(file) {
  const source = new PassThrough()
  const splitter = new MavLinkPacketSplitter()
  const reader = source.pipe(splitter).pipe(new MavLinkPacketParser())
  reader.on('data', (packet) => {
    const { known, fields } = fieldsOf(packet)
    console.log(JSON.stringify({
      magic: packet.header.magic, msgid: packet.header.msgid, seq: packet.header.seq,
      sysid: packet.header.sysid, compid: packet.header.compid, len: packet.header.payloadLength,
      incompat: packet.header.incompatibilityFlags, signed: packet.signature !== null,
      known, fields,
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
