// What /proc tells of a program under test: the processes below it and the
// TCP ports it listens on (the editor proxy is its only one).
import fs from 'node:fs';

// Every live process /proc lists (zombies left out): [{pid, ppid, comm}].
function processTable() {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;
    }
    const close = stat.lastIndexOf(')');
    const fields = stat.slice(close + 2).split(' ');
    if (fields[0] === 'Z') continue;
    out.push({ pid: Number(entry), ppid: Number(fields[1]), comm: stat.slice(stat.indexOf('(') + 1, close) });
  }
  return out;
}

// The direct children of a process: [{pid, comm}].
export function childrenOf(pid) {
  return processTable()
    .filter((p) => p.ppid === pid)
    .map(({ pid: child, comm }) => ({ pid: child, comm }));
}

// The processes below a process, each before its own, with their command
// names and lines (ended ones left out): [{pid, comm, cmdline}].
export function descendants(pid) {
  const children = new Map();
  for (const p of processTable()) {
    if (!children.has(p.ppid)) children.set(p.ppid, []);
    children.get(p.ppid).push(p);
  }
  const out = [];
  const walk = (parent) => {
    for (const { pid: child, comm } of children.get(parent) ?? []) {
      let cmdline;
      try {
        cmdline = fs.readFileSync(`/proc/${child}/cmdline`, 'latin1');
      } catch {
        continue;
      }
      out.push({ pid: child, comm, cmdline });
      walk(child);
    }
  };
  walk(pid);
  return out;
}

// The WebKit web processes below a process.
export const webProcesses = (pid) =>
  descendants(pid)
    .filter((p) => p.comm.startsWith('WebKitWebProces'))
    .map((p) => p.pid);

// The TCP ports on which the process holds a listening socket.
export function listeningPorts(pid) {
  const inodes = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch {}
  }
  const ports = [];
  for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length > 9 && f[3] === '0A' && inodes.has(f[9])) ports.push(parseInt(f[1].split(':')[1], 16));
  }
  return ports;
}
