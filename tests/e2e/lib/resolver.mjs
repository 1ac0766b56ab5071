// The name server of an isolated suite (see ./isolated): it listens on
// 127.0.0.1:53 inside the suite's network namespace, answers loopback names
// (localhost and *.localhost) with loopback addresses, refuses every other
// name at once and records it, so the harness can fail the test whose
// program asked for it.
import dgram from 'node:dgram';

const TYPES = { 1: 'A', 28: 'AAAA', 5: 'CNAME', 15: 'MX', 16: 'TXT', 33: 'SRV', 65: 'HTTPS', 64: 'SVCB', 12: 'PTR' };

export const isLoopbackName = (name) => {
  const n = name.toLowerCase().replace(/\.$/, '');
  return n === 'localhost' || n.endsWith('.localhost');
};

// The question of a query: {id, name, type, end} (end: offset after it), or
// null when the packet is not one.
function question(msg) {
  if (msg.length < 12 || msg.readUInt16BE(4) < 1) return null;
  const labels = [];
  let at = 12;
  for (;;) {
    if (at >= msg.length) return null;
    const len = msg[at++];
    if (len === 0) break;
    if (len > 63 || at + len > msg.length) return null;
    labels.push(msg.toString('latin1', at, at + len));
    at += len;
  }
  if (at + 4 > msg.length) return null;
  return { id: msg.readUInt16BE(0), name: labels.join('.'), type: msg.readUInt16BE(at), end: at + 4 };
}

function answer(msg, q, rcode, record = null) {
  const head = Buffer.from(msg.subarray(0, q.end));
  // QR, the query's opcode and RD, RA; the code; one question, no other part.
  head[2] = 0x80 | (msg[2] & 0x79);
  head[3] = 0x80 | rcode;
  head.writeUInt16BE(1, 4);
  head.writeUInt32BE(0, 6);
  head.writeUInt16BE(0, 10);
  if (!record) return head;
  head.writeUInt16BE(1, 6);
  const rr = Buffer.alloc(12);
  rr.writeUInt16BE(0xc00c, 0); // the name of the question
  rr.writeUInt16BE(q.type, 2);
  rr.writeUInt16BE(1, 4);
  rr.writeUInt32BE(0, 6);
  rr.writeUInt16BE(record.length, 10);
  return Buffer.concat([head, rr, record]);
}

// Starts the server on `host`:53: {queries, onQuery: Set, close()}, where
// queries are the names asked that are not loopback names, as
// {name, type, time}.
export async function startResolver(host = '127.0.0.1') {
  const queries = [];
  const onQuery = new Set();
  const socket = dgram.createSocket('udp4');
  socket.on('message', (msg, peer) => {
    const q = question(msg);
    if (!q) return;
    let reply;
    if (isLoopbackName(q.name)) {
      if (q.type === 1) reply = answer(msg, q, 0, Buffer.from([127, 0, 0, 1]));
      else if (q.type === 28) reply = answer(msg, q, 0, Buffer.from([...Array(15).fill(0), 1]));
      else reply = answer(msg, q, 0);
    } else {
      const entry = { name: q.name, type: TYPES[q.type] || String(q.type), time: Date.now() };
      queries.push(entry);
      for (const f of onQuery) f(entry);
      reply = answer(msg, q, 5); // refused
    }
    socket.send(reply, peer.port, peer.address);
  });
  await new Promise((resolve, reject) => {
    socket.once('error', reject);
    socket.bind(53, host, () => {
      socket.off('error', reject);
      resolve();
    });
  });
  socket.unref();
  return { queries, onQuery, close: () => socket.close() };
}
