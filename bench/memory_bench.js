'use strict';
// Idle memory of norvel-desktop with a signed-in profile, on a private display
// with a tray host:
//  - `--silent` (tray only): RSS of the program and of every process below it;
//  - main window shown: PSS summed over the program and its web-engine
//    processes.
// Each figure is read once the total has stopped growing, median of RUNS.
//   node bench/memory_bench.js PROGRAM [RUNS]
const fs = require('node:fs');
const { Desktop, eventually } = require('../e2e/lib/desktop');

const [program, runsArg] = process.argv.slice(2);
const RUNS = Number(runsArg ?? 5);
const RSS_BUDGET_MB = 60;
const PSS_BUDGET_MB = 260;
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

async function measure(d, args, ready, figure) {
  const app = await d.launch(args, { devtools: false });
  try {
    await ready(app);
    return await settled(() => figure(app));
  } finally {
    await app.close();
    d.apps.pop();
  }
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
    let webProcessesWhenSilent = 0;
    for (let i = 0; i < RUNS; i += 1) {
      silent.push(await measure(d, ['--silent'],
        () => eventually(() => d.bootLog().includes('setup_done'), { timeout: 30000, what: 'setup_done' }),
        (app) => {
          const pids = tree(app.pid);
          webProcessesWhenSilent = Math.max(webProcessesWhenSilent, pids.length - 1);
          return sumMb(pids, 'Rss');
        }));
      shown.push(await measure(d, [],
        (app) => eventually(async () => (await app.mainWindow())?.viewable, { timeout: 45000, what: 'the main window' }),
        (app) => sumMb(tree(app.pid), 'Pss')));
    }
    const rss = median(silent);
    const pss = median(shown);
    console.log(`idle memory, median of ${RUNS}`);
    console.log(`  --silent, tray only: ${rss.toFixed(1)} MB RSS (budget ≤ ${RSS_BUDGET_MB}) ${rss <= RSS_BUDGET_MB ? 'OK' : 'OVER'}` +
      `   (${silent.map((x) => x.toFixed(1)).join(' ')}; child processes: ${webProcessesWhenSilent})`);
    console.log(`  main window shown:   ${pss.toFixed(1)} MB PSS, all processes (budget ≤ ${PSS_BUDGET_MB}) ${pss <= PSS_BUDGET_MB ? 'OK' : 'OVER'}` +
      `   (${shown.map((x) => x.toFixed(1)).join(' ')})`);
  } finally {
    await d.close();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
