import { describe, expect, it } from 'vitest';
import { clampZoom, DEFAULT_VARS, normalizeAppearance } from './appearance';

describe('normalizeAppearance', () => {
  it('reads malformed input as the defaults', () => {
    for (const raw of [null, 'dark', [1], { mode: 'neon', vars: 'x' }])
      expect(normalizeAppearance(raw)).toEqual({ mode: 'system', vars: DEFAULT_VARS });
  });

  it('merges stored values over the defaults field by field', () => {
    const a = normalizeAppearance({ mode: 'dark', vars: { accent: '#8b5cf6', zoom: 7, radius: 'gross', stil: 'holo' } });
    expect(a).toEqual({ mode: 'dark', vars: { ...DEFAULT_VARS, accent: '#8b5cf6', zoom: 2, stil: 'holo' } });
  });

  it('drops an accent that is not # and six hex digits', () => {
    expect(normalizeAppearance({ vars: { accent: 'red' } }).vars.accent).toBe('#3b82f6');
  });
});

describe('clampZoom', () => {
  it.each([
    [0.1, 0.5],
    [0.5, 0.5],
    [1.25, 1.25],
    [2.3, 2],
    [Number.NaN, 1],
  ])('%f → %f', (z, out) => expect(clampZoom(z)).toBe(out));
});
