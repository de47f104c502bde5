// The link dialect for node-mavlink: the unit's own messages registered as custom
// definitions with their CRC extras, beside the public minimal and common sets.
'use strict'
const {
  MavLinkData, MavLinkPacketField, registerCustomMessageMagicNumber, overrideMessageMagicNumber,
  minimal, common,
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

// The fields of a parsed packet as plain JSON values (empty for an unknown id).
function fieldsOf(packet) {
  const clazz = REGISTRY[packet.header.msgid]
  const fields = {}
  if (clazz) {
    const data = packet.protocol.data(packet.payload, clazz)
    for (const f of clazz.FIELDS) fields[f.source] = Array.isArray(data[f.name]) ? data[f.name].map(plain) : plain(data[f.name])
  }
  return { known: Boolean(clazz), fields }
}

module.exports = { define, link, REGISTRY, fieldsOf }
