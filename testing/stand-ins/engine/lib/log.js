'use strict';
// Engine log: text lines on stdout filtered by the profile's log-level, and a feed for
// /logs subscribers that is independent of that level.

const { goTime } = require('./util');

const LEVELS = { debug: 0, info: 1, warning: 2, error: 3, silent: 4 };

let stdoutLevel = LEVELS.info;
const subscribers = new Set();

function setLevel(word) {
  stdoutLevel = LEVELS[word] ?? LEVELS.info;
}

function line(level, msg) {
  return `time="${goTime()}" level=${level} msg=${JSON.stringify(msg)}\n`;
}

function emit(level, msg) {
  if (LEVELS[level] >= stdoutLevel) process.stdout.write(line(level, msg));
  for (const sub of subscribers) {
    if (LEVELS[level] >= sub.level) sub.send({ level, msg, at: new Date() });
  }
}

// Fatal lines ignore the level filter, as the real engine's do; the caller exits afterwards.
function fatal(msg) {
  process.stdout.write(line('fatal', msg));
}

function subscribe(levelWord, send) {
  const sub = { level: LEVELS[levelWord], send };
  subscribers.add(sub);
  return () => subscribers.delete(sub);
}

module.exports = {
  LEVELS,
  setLevel,
  subscribe,
  fatal,
  debug: (m) => emit('debug', m),
  info: (m) => emit('info', m),
  warn: (m) => emit('warning', m),
  error: (m) => emit('error', m),
};
