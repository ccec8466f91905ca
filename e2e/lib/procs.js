'use strict';
// Child processes of a test: each in its own process group, each reaped, and
// every group still alive at the end killed and waited for.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');

const live = new Set();
// A test runner that dies still takes its Xvfb, bus and program with it.
process.on('exit', () => {
  for (const p of live) {
    try { process.kill(-p.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
});

class Proc {
  constructor(name, child, logPath) {
    this.name = name;
    this.child = child;
    this.pid = child.pid;
    this.logPath = logPath;
    this.exit = null;
    this.exited = new Promise((resolve) => {
      child.once('exit', (code, signal) => {
        this.exit = { code, signal };
        live.delete(this);
        resolve(this.exit);
      });
    });
  }

  get running() { return this.exit === null; }

  signal(sig = 'SIGTERM') {
    if (this.running) {
      try { process.kill(this.pid, sig); } catch { /* raced with its exit */ }
    }
  }

  // SIGTERM, then SIGKILL to the whole group after `graceMs`; resolves once reaped.
  async stop(graceMs = 5000) {
    if (this.running) {
      this.signal('SIGTERM');
      const timer = setTimeout(() => this.killGroup(), graceMs);
      await this.exited;
      clearTimeout(timer);
    }
    this.killGroup();
    return this.exit;
  }

  killGroup() {
    try { process.kill(-this.pid, 'SIGKILL'); } catch { /* no such group */ }
  }
}

// spawn(name, cmd, args, {env, cwd, logPath, stdio}) → Proc. Output goes to
// logPath (appended) unless stdio is given.
function start(name, cmd, args, options = {}) {
  let stdio = options.stdio;
  let fd = null;
  if (!stdio) {
    fd = fs.openSync(options.logPath ?? '/dev/null', 'a');
    stdio = ['ignore', fd, fd];
  }
  const child = spawn(cmd, args, {
    env: options.env ?? process.env,
    cwd: options.cwd,
    stdio,
    detached: true,
  });
  if (fd !== null) fs.closeSync(fd);
  const proc = new Proc(name, child, options.logPath);
  live.add(proc);
  child.once('error', () => { /* reported through exit */ });
  return proc;
}

// Run to completion; resolves {code, stdout, stderr}.
function run(cmd, args, options = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env: options.env ?? process.env, cwd: options.cwd });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (b) => { stdout += b; });
    child.stderr.on('data', (b) => { stderr += b; });
    if (options.input !== undefined) child.stdin.end(options.input);
    else child.stdin.end();
    child.once('error', reject);
    child.once('close', (code) => resolve({ code, stdout, stderr }));
  });
}

// Polls `probe` until it returns a truthy value; that value is the result.
async function eventually(probe, { timeout = 20000, interval = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
      last = value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      const detail = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`timed out waiting for ${what} (last: ${detail})`);
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Pids of live processes whose command line mentions `needle`.
function processesMentioning(needle) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    let cmdline;
    try {
      cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8');
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')) continue;
    } catch {
      continue;
    }
    if (cmdline.includes(needle)) found.push({ pid: Number(entry), cmdline: cmdline.split('\0').join(' ').trim() });
  }
  return found;
}

function isAlive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return false;
  }
}

// Every live process below `pid` (children first found, then theirs), with
// its command line.
function descendants(pid) {
  const children = (p) => {
    try {
      return fs.readFileSync(`/proc/${p}/task/${p}/children`, 'utf8').split(/\s+/).filter(Boolean).map(Number);
    } catch {
      return [];
    }
  };
  const pids = children(pid);
  for (let i = 0; i < pids.length; i += 1) pids.push(...children(pids[i]));
  const found = [];
  for (const p of pids) {
    if (!isAlive(p)) continue;
    try {
      found.push({ pid: p, cmdline: fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').split('\0').join(' ').trim() });
    } catch { /* gone meanwhile */ }
  }
  return found;
}

// The web engine's helper processes below `pid`, each with its --type
// (renderer, gpu-process, utility, zygote).
function webProcesses(pid) {
  return descendants(pid)
    .filter((p) => p.cmdline.includes('QtWebEngineProcess'))
    .map((p) => ({ ...p, type: p.cmdline.match(/--type=(\S+)/)?.[1] ?? 'unknown' }));
}

module.exports = { start, run, eventually, freePort, processesMentioning, isAlive, descendants, webProcesses };
