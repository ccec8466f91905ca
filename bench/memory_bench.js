'use strict';
// Idle memory of norvel-desktop with a signed-in profile, on a private display
// with a tray host:
//  - `--silent` (tray only): RSS of the program and of every process below it;
//  - main window shown: PSS summed over the program and its web-engine
//    processes;
//  - window shown, hidden, released: the same sum one minute after the hidden
//    main window gave its page back (the release delay shortened by the test
//    switch; the minute after it is the budget's own).
// Each figure is read once the total has stopped growing, median of RUNS.
//   node bench/memory_bench.js PROGRAM [RUNS] [SCENARIOS]   (silent,shown,released; all by default)
const fs = require('node:fs');
const { Desktop, eventually } = require('../e2e/lib/desktop');
const { webProcesses } = require('../e2e/lib/procs');
const switches = require('../e2e/lib/switches');

const [program, runsArg, scenariosArg] = process.argv.slice(2);
const RUNS = Number(runsArg ?? 5);
const SCENARIOS = new Set((scenariosArg ?? 'silent,shown,released').split(','));
const RSS_BUDGET_MB = 60;
const PSS_BUDGET_MB = 260;
const RELEASED_BUDGET_MB = 60;
const RELEASE_AFTER_MS = 2000;
const AFTER_RELEASE_MS = 60000;
process.env.NORVEL_E2E_PROGRAM = program;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

function children(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

function tree(pid) {
  const all = [pid];
  for (let i = 0; i < all.length; i += 1) all.push(...children(all[i]));
  return all;
}

// kB of a field of /proc/PID/smaps_rollup (Pss, Rss), 0 for a process gone meanwhile.
function rollup(pid, field) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

const sumMb = (pids, field) => pids.reduce((s, p) => s + rollup(p, field), 0) / 1024;

// Reads the figure every 500 ms until three readings in a row differ by less
// than 1 %; returns the last.
async function settled(read) {
  const readings = [];
  return eventually(async () => {
    readings.push(read());
    const last = readings.slice(-3);
    if (last.length < 3) return null;
    const spread = Math.max(...last) - Math.min(...last);
    return spread < 0.01 * Math.max(...last) ? last[2] : null;
  }, { timeout: 60000, interval: 500, what: 'memory to settle' });
}

async function measure(d, args, ready, figure, env = {}) {
  const app = await d.launch(args, { devtools: false, env });
  try {
    await ready(app);
    return await settled(() => figure(app));
  } finally {
    await app.close();
    d.apps.pop();
  }
}

const shownMain = (app) => eventually(async () => {
  const w = await app.mainWindow();
  return w?.viewable ? w : null;
}, { timeout: 45000, what: 'the main window' });

function releaseCount(d) {
  return d.diagnosticLog().split('\n').filter((l) => l.includes('main page_released')).length;
}

async function main() {
  const d = new Desktop('memory-bench', { config: { onboardingCompleted: true, closeBehaviorChosen: true } });
  try {
    await d.startDisplay();
    await d.startBus();
    await d.startTray();
    await d.startPanel();
    await d.signIn();
    const silent = [];
    const shown = [];
    const released = [];
    let webProcessesWhenSilent = 0;
    const leftAfterRelease = new Set();
    for (let i = 0; i < RUNS; i += 1) {
      if (SCENARIOS.has('silent')) {
        silent.push(await measure(d, ['--silent'],
          () => eventually(() => d.bootLog().includes('setup_done'), { timeout: 30000, what: 'setup_done' }),
          (app) => {
            const pids = tree(app.pid);
            webProcessesWhenSilent = Math.max(webProcessesWhenSilent, pids.length - 1);
            return sumMb(pids, 'Rss');
          }));
      }
      if (SCENARIOS.has('shown')) {
        shown.push(await measure(d, [], shownMain, (app) => sumMb(tree(app.pid), 'Pss')));
      }
      if (SCENARIOS.has('released')) {
        released.push(await measure(d, [],
          async (app) => {
            const main = await shownMain(app);
            const before = releaseCount(d);
            // Closed as the user closes it: hidden to the tray.
            const close = await d.xwin('close', String(main.id));
            if (close.code !== 0) throw new Error(`xwin close: ${close.stderr}`);
            await eventually(() => releaseCount(d) > before,
              { timeout: RELEASE_AFTER_MS + 30000, what: 'the page to be released' });
            await new Promise((r) => setTimeout(r, AFTER_RELEASE_MS));
            for (const p of webProcesses(app.pid)) leftAfterRelease.add(p.type);
          },
          (app) => sumMb(tree(app.pid), 'Pss'),
          switches.releaseHiddenMs(RELEASE_AFTER_MS)));
      }
    }
    const runs = (xs) => xs.map((x) => x.toFixed(1)).join(' ');
    const verdict = (x, budget) => `(budget ≤ ${budget}) ${x <= budget ? 'OK' : 'OVER'}`;
    console.log(`idle memory, median of ${RUNS}`);
    if (silent.length) {
      const rss = median(silent);
      console.log(`  --silent, tray only: ${rss.toFixed(1)} MB RSS ${verdict(rss, RSS_BUDGET_MB)}` +
        `   (${runs(silent)}; child processes: ${webProcessesWhenSilent})`);
    }
    if (shown.length) {
      const pss = median(shown);
      console.log(`  main window shown:   ${pss.toFixed(1)} MB PSS, all processes ${verdict(pss, PSS_BUDGET_MB)}` +
        `   (${runs(shown)})`);
    }
    if (released.length) {
      const pss = median(released);
      console.log(`  window shown, hidden, released: ${pss.toFixed(1)} MB PSS, all processes, 1 min after the release` +
        ` ${verdict(pss, RELEASED_BUDGET_MB)}   (${runs(released)}; web processes left: ${[...leftAfterRelease].join(', ') || 'none'})`);
    }
  } finally {
    await d.close();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
