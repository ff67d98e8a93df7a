import { describe, expect, it } from 'vitest';
import { makeSlug, slugBase } from './slug';
import { accentForeground, isHexColor, luminance } from './color';

describe('slugBase', () => {
  it.each([
    ['Webdesign', 'webdesign'],
    ['Müller & Söhne GmbH', 'muller-sohne-gmbh'],
    ['  Café  Crème ', 'cafe-creme'],
    ['---', 'bereich'],
    ['日本', 'bereich'],
    ['a'.repeat(60), 'a'.repeat(40)],
    ['Straße 12', 'stra-e-12'],
  ])('%j → %j', (name, slug) => expect(slugBase(name)).toBe(slug));
});

describe('makeSlug', () => {
  it('appends four base-36 characters', () => {
    expect(makeSlug('Webdesign')).toMatch(/^webdesign-[a-z0-9]{4}$/);
  });
  it('uses the random source', () => {
    const seq = [0, 0.5, 0.99, 0.1];
    let i = 0;
    expect(makeSlug('X', () => seq[i++])).toBe('x-0iz3');
  });
});

describe('luminance and accent text', () => {
  it.each([
    ['#000000', 0],
    ['#ffffff', 1],
    ['#ff0000', 0.2126],
  ])('luminance(%s) = %f', (hex, l) => expect(luminance(hex)).toBeCloseTo(l, 4));

  it.each([
    ['#ffff00', '#18181b'],
    ['#3b82f6', '#ffffff'],
    ['#fafafa', '#18181b'],
    ['#16a34a', '#ffffff'],
  ])('text on %s is %s', (hex, fg) => expect(accentForeground(hex)).toBe(fg));

  it.each([
    ['#3b82f6', true],
    ['#3B82F6', true],
    ['#fff', false],
    ['3b82f6', false],
    ['#3b82f6 ', false],
    [null, false],
    [123, false],
  ])('isHexColor(%j) = %j', (v, ok) => expect(isHexColor(v)).toBe(ok));
});
