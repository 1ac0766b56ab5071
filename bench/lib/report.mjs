// Where a bench finds the programs it runs, and the lines every bench prints:
// the program's figure beside the reference measured in the same run, the
// ratio and the target with "ok" or "over target". scripts/bench gathers the
// lines with a target at the end.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// The checkout and its build folder (ZANFO_BUILD_DIR, default build/).
export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const BUILD = path.resolve(ROOT, process.env.ZANFO_BUILD_DIR || 'build');

// Ends the bench when a program it runs is not built, saying how to build it.
export function requireBuilt(who, files, how = `cmake --build ${path.relative(ROOT, BUILD)} --target benches`) {
  for (const f of files) {
    if (!fs.existsSync(f)) {
      console.error(`${who}: ${f} is missing (${how})`);
      process.exit(1);
    }
  }
}

export const verdict = (value, limit) => (value <= limit ? 'ok' : 'over target');

const fixed = (v, digits) => (Number.isFinite(v) ? v.toFixed(digits) : String(v));

// "  what: zanfo-pdf 12.0 ms, bare WebKitGTK 10.0 ms, ratio 1.20 (target <= 1.05: over target)"
// Without a target the ratio is given for the record only.
export function ratioRow(what, program, reference, { unit = 'ms', names = ['zanfo-pdf', 'reference'], target, digits = 1 } = {}) {
  const ratio = program / reference;
  const tail = target === undefined ? '(no target)' : `(target <= ${target}: ${verdict(ratio, target)})`;
  console.log(
    `  ${what}: ${names[0]} ${fixed(program, digits)} ${unit}, ${names[1]} ${fixed(reference, digits)} ${unit}, ratio ${fixed(ratio, 2)} ${tail}`
  );
  return ratio;
}

// A figure against a limit of its own: "  what: 0.21 ms (target <= 0.3 ms: ok)".
export function limitRow(what, value, limit, { unit = 'ms', digits = 2, detail = '' } = {}) {
  const text = unit ? `${fixed(value, digits)} ${unit}` : fixed(value, digits);
  console.log(`  ${what}: ${text}${detail ? ' ' + detail : ''} (target <= ${limit}${unit ? ' ' + unit : ''}: ${verdict(value, limit)})`);
  return value;
}
