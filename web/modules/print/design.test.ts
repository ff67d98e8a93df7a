import { describe, expect, test } from 'vitest';
import { BLOCKS, accentOf, designFor, hexColor, layerDiff, moveBlock, radiusOf, resolveDesign, sheetVars, toggleHidden, visibleBlocks } from './design';

describe('resolveDesign', () => {
  test('defaults, and serif for the klassik template', () => {
    const d = resolveDesign([]);
    expect(d).toMatchObject({ baseSize: 10.5, headingSize: 15, density: 1, font: 'sans', marginX: 18, marginY: 20, logoSize: 56, logoRound: true, logoBorder: 0 });
    expect(d.blockOrder).toEqual([...BLOCKS]);
    expect(resolveDesign([], 'klassik').font).toBe('serif');
    expect(resolveDesign([{ font: 'sans' }], 'klassik').font).toBe('sans');
  });

  test.each([
    ['baseSize', 30, 16], ['baseSize', 1, 7], ['baseSize', '12.5', 12.5], ['baseSize', 'gross', 10.5], ['baseSize', Number.NaN, 10.5],
    ['headingSize', 40, 26], ['density', 0.1, 0.8], ['density', 2, 1.5], ['marginX', 0, 6], ['marginY', 99, 32],
    ['logoSize', 500, 120], ['logoBorder', -3, 0], ['logoBorder', true, 0], ['logoSize', '', 56],
  ])('%s %j → %j', (k, v, want) => {
    expect(resolveDesign([{ [k]: v }])[k as 'baseSize']).toBe(want);
  });

  test('enumerations and colours', () => {
    const d = resolveDesign([{ font: 'Comic', logoPos: 'right', recipientPos: 'mitte', logoRound: 0, accent: 'AbCdEf', logoBg: '#12345', logoBorderColor: '#00ff00' }]);
    expect(d.font).toBe('sans');
    expect(d.logoPos).toBe('right');
    expect(d.recipientPos).toBe('left');
    expect(d.logoRound).toBe(true); // only false turns it off
    expect(resolveDesign([{ logoRound: false }]).logoRound).toBe(false);
    expect(d.accent).toBe('#abcdef');
    expect(d.logoBg).toBeNull();
    expect(d.logoBorderColor).toBe('#00ff00');
  });

  test('block order: unknown and repeated keys dropped, missing ones appended in default order', () => {
    expect(resolveDesign([{ blockOrder: ['items', 'totals'] }]).blockOrder)
      .toEqual(['items', 'totals', 'parties', 'fields', 'intro', 'legal', 'payment', 'outro']);
    expect(resolveDesign([{ blockOrder: ['outro', 'x', 'outro', 3] }]).blockOrder[0]).toBe('outro');
    expect(resolveDesign([{ blockOrder: 'items' }]).blockOrder).toEqual([...BLOCKS]);
  });

  test('only optional blocks can be hidden', () => {
    const d = resolveDesign([{ hidden: ['legal', 'intro', 'items', 'payment'] }]);
    expect(d.hidden).toEqual(['intro', 'payment']);
    expect(visibleBlocks(d)).toEqual(['parties', 'fields', 'items', 'totals', 'legal', 'outro']);
  });

  test('layers in order, null values skipped, non-objects ignored', () => {
    const d = resolveDesign([{ baseSize: 9, density: 1.2 }, null, [1, 2], 'x', { baseSize: null, density: 0.9 }, { marginX: 10 }]);
    expect([d.baseSize, d.density, d.marginX]).toEqual([9, 0.9, 10]);
  });
});

describe('designFor', () => {
  const company = { doc_design: { baseSize: 9, marginX: 12 }, doc_template: 'klassik' };
  test('a draft takes the kind layout over the workspace default, the document over both', () => {
    const d = designFor({ company, kindLayout: { baseSize: 12, headingSize: 20 }, docDesign: { headingSize: 18 } });
    expect([d.baseSize, d.headingSize, d.marginX, d.font]).toEqual([12, 18, 12, 'serif']);
  });
  test('a finalised document ignores its kind layout but keeps its own design and the workspace default', () => {
    const d = designFor({ company, kindLayout: { baseSize: 12, headingSize: 20 }, docDesign: { density: 1.3 }, finalized: true });
    expect([d.baseSize, d.headingSize, d.marginX, d.density]).toEqual([9, 15, 12, 1.3]);
  });
});

test('accent: design, company, workspace, fallback', () => {
  const d = resolveDesign([]);
  expect(accentOf(resolveDesign([{ accent: '#111111' }]), { doc_accent: '#222222' }, '#333333')).toBe('#111111');
  expect(accentOf(d, { doc_accent: '222222' }, '#333333')).toBe('#222222');
  expect(accentOf(d, { doc_accent: 'rot' }, '#333333')).toBe('#333333');
  expect(accentOf(d, null, null)).toBe('#6d28d9');
});

test.each([['modern', 14], ['minimal', 0], ['klassik', 6], ['kraeftig', 18], ['anders', 14], [undefined, 14]])('radius of %s is %i', (t, r) => {
  expect(radiusOf(t)).toBe(r);
});

test('hexColor', () => {
  expect(hexColor(' 6D28D9 ')).toBe('#6d28d9');
  expect(hexColor('#6d28d')).toBeNull();
  expect(hexColor('url(x)')).toBeNull();
});

test('sheet variables carry the design', () => {
  const v = sheetVars(resolveDesign([{ baseSize: 12.6, headingSize: 18, font: 'serif', logoBorder: 2 }]), '#112233', 6);
  expect(v['--p-base']).toBe('12.6pt');
  expect(Number(v['--p-scale'])).toBeCloseTo(1.2);
  expect(Number(v['--p-hmul'])).toBeCloseTo(1.2);
  expect(v['--pf']).toContain('Georgia');
  expect(v['--pr']).toBe('6px');
  expect(v['--p-logo-bc']).toBe('#112233');
  expect(v['--p-logo-bg']).toBe('transparent');
  expect(v['--p-mx']).toBe('18mm');
});

test('moving and hiding blocks', () => {
  const o = [...BLOCKS];
  expect(moveBlock(o, 'fields', -1).slice(0, 2)).toEqual(['fields', 'parties']);
  expect(moveBlock(o, 'parties', -1)).toBe(o);
  expect(moveBlock(o, 'outro', 1)).toBe(o);
  expect(toggleHidden([], 'legal')).toEqual([]);
  expect(toggleHidden(toggleHidden([], 'intro'), 'intro')).toEqual([]);
});

test('a saved layer holds only what differs from the layers below, and gives back the same design', () => {
  const company = { doc_design: { marginX: 12 }, doc_template: 'klassik' };
  const base = designFor({ company, kindLayout: { baseSize: 12 } });
  const wanted = resolveDesign([{ ...base, baseSize: 14, hidden: ['intro'], blockOrder: moveBlock(base.blockOrder, 'totals', -1) }]);
  const layer = layerDiff(wanted, base);
  expect(layer).toEqual({ baseSize: 14, hidden: ['intro'], blockOrder: wanted.blockOrder });
  expect(designFor({ company, kindLayout: { baseSize: 12 }, docDesign: layer })).toEqual(wanted);
  expect(layerDiff(base, base)).toEqual({});
});
