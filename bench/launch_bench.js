'use strict';
// Launch → main window visible, for norvel-desktop with a signed-in profile
// and for a bare Qt WebEngine window, alternating in one run on one private
// display. Each time is from the spawn to the first viewable window of the
// process, taken by one poller (e2e/tools/xwin.py) for both programs.
//   node bench/launch_bench.js PROGRAM BARE [RUNS]
const path = require('node:path');
const { Desktop, PYTHON, XWIN } = require('../e2e/lib/desktop');
const { run } = require('../e2e/lib/procs');

const [program, bare, runsArg] = process.argv.slice(2);
const RUNS = Number(runsArg ?? 7);
const BUDGET = 1.15;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

async function launchVisible(d, exe, args) {
  const r = await run(PYTHON, [XWIN, 'launch-visible', '60', '--', exe, ...args], { env: d.appEnv() });
  const out = JSON.parse(r.stdout.trim().split('\n').pop() || '{}');
  if (r.code !== 0 || out.ms === undefined) throw new Error(`${path.basename(exe)}: ${r.stdout} ${r.stderr}`);
  return out.ms;
}

async function main() {
  const d = new Desktop('launch-bench', { config: { onboardingCompleted: true, closeBehaviorChosen: true } });
  try {
    await d.startDisplay();
    await d.startBus();
    await d.startTray();
    await d.startPanel();
    await d.signIn();
    // One of each first, not counted: the disk cache and the page's first build.
    await launchVisible(d, bare, []);
    await launchVisible(d, program, []);
    const times = { bare: [], norvel: [] };
    for (let i = 0; i < RUNS; i += 1) {
      times.bare.push(await launchVisible(d, bare, []));
      times.norvel.push(await launchVisible(d, program, []));
    }
    const b = median(times.bare);
    const n = median(times.norvel);
    const ratio = n / b;
    console.log(`launch → visible, median of ${RUNS}`);
    console.log(`  bare Qt WebEngine window  ${b.toFixed(0)} ms   (${times.bare.map((x) => x.toFixed(0)).join(' ')})`);
    console.log(`  norvel-desktop, signed in ${n.toFixed(0)} ms   (${times.norvel.map((x) => x.toFixed(0)).join(' ')})`);
    console.log(`  ratio ${ratio.toFixed(2)}x (budget ≤ ${BUDGET}x) ${ratio <= BUDGET ? 'OK' : 'OVER'}`);
  } finally {
    await d.close();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
