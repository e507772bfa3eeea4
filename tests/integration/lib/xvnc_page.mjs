// A VNC server for the browser VNC page's tests: TigerVNC's Xvnc on a free loopback port with classic VNC
// authentication from a password file (made by vncpasswd -f). Xvnc picks its own display number
// (-displayfd), so tests running X servers at the same time never clash; the root window's colour is set
// with xsetroot, so a screenshot can tell the remote desktop from anything else. Stopped by its process id.
import { execFileSync, spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { cleanupDir, freePort, tempDir } from './relay.mjs';
import { sleep } from './wait.mjs';

function accepts(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port });
    s.once('data', () => { s.destroy(); resolve(true); });  // the server's version banner: it is serving
    s.once('error', () => resolve(false));
    s.setTimeout(1000, () => { s.destroy(); resolve(false); });
  });
}

export class Xvnc {
  constructor(dir, password) {
    this.dir = dir;
    this.password = password;
    this.child = null;
    this.port = 0;
    this.display = '';
    this.stderr = '';
  }

  // `password` is what the page must type; `desktop` is the name the server announces.
  static async start({ password = 'vnc-pw-1', desktop = 'zrs-vnc-test', geometry = '800x600' } = {}) {
    const x = new Xvnc(tempDir('zrs-xvnc-'), password);
    const passFile = path.join(x.dir, 'passwd');
    writeFileSync(passFile, execFileSync('vncpasswd', ['-f'], { input: `${password}\n` }), { mode: 0o600 });
    for (let attempt = 0; ; attempt++) {
      x.port = await freePort();
      try {
        await x.launch(passFile, desktop, geometry);
        return x;
      } catch (e) {
        await x.kill();
        if (attempt >= 2) { cleanupDir(x.dir); throw e; }
      }
    }
  }

  launch(passFile, desktop, geometry) {
    return new Promise((resolve, reject) => {
      const child = spawn('Xvnc', [
        '-displayfd', '3', '-rfbport', String(this.port), '-localhost', '-interface', '127.0.0.1',
        '-SecurityTypes', 'VncAuth', '-PasswordFile', passFile, '-desktop', desktop, '-geometry', geometry,
        '-depth', '24', '-nolisten', 'tcp', '-UseBlacklist=0',
      ], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'], cwd: this.dir });
      this.child = child;
      let out = '';
      child.stderr.on('data', (d) => (this.stderr += d));
      const timer = setTimeout(() => reject(new Error(`Xvnc did not start: ${this.stderr}`)), 15000);
      child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`Xvnc exited (${code}): ${this.stderr}`)); });
      child.stdio[3].on('data', async (d) => {
        out += d;
        if (!out.includes('\n')) return;
        this.display = `:${out.trim()}`;
        for (let i = 0; i < 100; i++) {
          if (await accepts(this.port)) { clearTimeout(timer); resolve(); return; }
          await sleep(50);
        }
        clearTimeout(timer);
        reject(new Error(`Xvnc does not answer on port ${this.port}: ${this.stderr}`));
      });
    });
  }

  // Fills the root window with one colour, given as "#rrggbb".
  setRoot(colour) {
    execFileSync('xsetroot', ['-solid', colour], { env: { PATH: process.env.PATH, DISPLAY: this.display } });
  }

  async kill() {
    const child = this.child;
    this.child = null;
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    const gone = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    const t = setTimeout(() => child.kill('SIGKILL'), 5000);
    await gone;
    clearTimeout(t);
  }

  async stop() {
    await this.kill();
    cleanupDir(this.dir);
  }
}
