// What a test does without a peer program it needs: locally it is skipped with the missing program and
// why it is needed; under CI (CI set and not "false" or "0"), where every peer belongs to the run, it fails.
//
//   describe('against freerdp-shadow-cli', { skip: missing(SHADOW, 'no RDP server') }, () => { ... });
//
// Each fixture exports the programs it starts (lib/rdp.mjs SHADOW and XRDP, lib/sshd.mjs SSHD, lib/vnc.mjs
// XVNC, lib/browser.mjs BROWSER); a hook at the top of a file that starts one returns early when `skip` is
// set.
import { accessSync, constants } from 'node:fs';
import path from 'node:path';

function installed(program) {
  const candidates = program.includes('/') ? [program]
    : (process.env.PATH ?? '').split(':').filter(Boolean).map((dir) => path.join(dir, program));
  return candidates.some((file) => {
    try { accessSync(file, constants.X_OK); return true; } catch { return false; }
  });
}

export function inCi() {
  const ci = process.env.CI ?? '';
  return ci !== '' && ci !== 'false' && ci !== '0';
}

// False when every program (a path, or a name looked up in PATH) is installed; else the reason to skip, or,
// under CI, an error thrown. `programs` is one list or a list of lists.
export function missing(programs, why) {
  for (const program of programs.flat()) {
    if (installed(program)) continue;
    if (inCi()) throw new Error(`${program} is not installed (${why}), and CI runs every test`);
    return `${program} is not installed: ${why}`;
  }
  return false;
}
