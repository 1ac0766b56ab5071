// CPU time of a process, or of its tree, to the nanosecond: the sum of its
// threads' run time (/proc/PID/task/TID/schedstat). /proc/PID/stat counts
// ended threads too, but in clock ticks of 10 ms, too coarse for a few
// hundred calls: a reading holds both, so that a caller can tell when
// threads that ended in between took time the nanosecond sum misses.
import fs from 'node:fs';
import { descendants } from '../../tests/e2e/lib/proc.mjs';

function threadsOf(pid, into) {
  let tasks = [];
  try {
    tasks = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return;
  }
  for (const tid of tasks) {
    try {
      const ns = Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
      into.set(`${pid}/${tid}`, ns);
    } catch {}
  }
}

const TICK_NS = 1e7;

// utime + stime of the process (its ended threads included), in ns.
function statNs(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) * TICK_NS;
  } catch {
    return 0;
  }
}

// {ns, threads, statNs} of the process, with `tree` of the processes below it
// too.
export function cpuReading(pid, { tree = false } = {}) {
  const threads = new Map();
  const pids = [pid, ...(tree ? descendants(pid).map((d) => d.pid) : [])];
  let ticks = 0;
  for (const p of pids) {
    threadsOf(p, threads);
    ticks += statNs(p);
  }
  let ns = 0;
  for (const v of threads.values()) ns += v;
  return { ns, threads, statNs: ticks };
}

// The CPU time between two readings in ns: the threads' sum, or the clock
// ticks' where those count over two ticks more (threads that ended between
// the readings took that time).
export function cpuBetween(a, b) {
  let ns = 0;
  for (const [id, v] of b.threads) ns += v - (a.threads.get(id) ?? 0);
  const ticks = b.statNs - a.statNs;
  return ticks > ns + 2 * TICK_NS ? ticks : ns;
}
