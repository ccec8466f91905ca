import { describe, expect, it } from 'vitest';
import { delayText, latencyColour, latencyTone, litBars } from '@/lib/latency';

describe('latency colours and bars', () => {
  it.each([
    [0, '#00d68f', 3, '0ms'],
    [99, '#00d68f', 3, '99ms'],
    [100, '#ffb800', 2, '100ms'],
    [199, '#ffb800', 2, '199ms'],
    [200, '#ff5252', 1, '200ms'],
    [3000, '#ff5252', 1, '3000ms'],
    [null, '#8a9bc4', 0, '—'],
    [Number.NaN, '#8a9bc4', 0, '—'],
    [-1, '#8a9bc4', 0, '—'],
  ])('%s ms → %s, %i bars, %j', (ms, colour, bars, label) => {
    const tone = latencyTone(ms);
    expect(latencyColour[tone]).toBe(colour);
    expect(litBars[tone]).toBe(bars);
    expect(delayText(ms)).toBe(label);
  });
});
