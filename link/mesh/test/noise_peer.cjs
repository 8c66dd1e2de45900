// The second Noise implementation the mesh's handshakes are checked against
// (noise-handshake). It replays one side of a handshake from what it is
// given: its own keys, the peer's messages and records so far. Whatever it
// writes it prints, so that a test can run it again with the peer's answers.
const Noise = require('noise-handshake')
const Cipher = require('noise-handshake/cipher')

const input = JSON.parse(require('fs').readFileSync(0, 'utf8'))
const hex = (b) => Buffer.from(b).toString('hex')
const bytes = (h) => Buffer.from(h, 'hex')

function pair (secretHex) {
  const secretKey = bytes(secretHex)
  const publicKey = Buffer.alloc(32)
  require('sodium-universal').crypto_scalarmult_base(publicKey, secretKey)
  return { publicKey, secretKey }
}

const opts = input.psk ? { psk: bytes(input.psk) } : {}
const state = new Noise(input.pattern, input.initiator, pair(input.static), opts)
state.initialise(bytes(input.prologue))
state.e = pair(input.ephemeral)

const out = { sent: [], payloads: [], opened: [], sealed: null, remote: null, error: null }
const incoming = input.incoming.slice()
let step = 0
try {
  while (!state.complete) {
    const mine = (step % 2 === 0) === input.initiator
    if (mine) {
      out.sent.push(hex(state.send(Buffer.from('node ' + step))))
    } else if (incoming.length) {
      out.payloads.push(state.recv(bytes(incoming.shift())).toString())
    } else {
      break
    }
    step++
  }
  if (state.complete) {
    out.remote = hex(state.rs)
    const rx = new Cipher(state.rx)
    for (const r of input.records) out.opened.push(rx.decrypt(bytes(r)).toString())
    out.sealed = hex(new Cipher(state.tx).encrypt(Buffer.from('record from node')))
  }
} catch (e) {
  out.error = String(e.message || e)
}
process.stdout.write(JSON.stringify(out))
