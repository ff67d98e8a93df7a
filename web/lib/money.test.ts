import { describe, expect, it } from 'vitest';
import { centsToInput, formatCents, guardCents, parseCents, parseCentsOrNull } from './money';

describe('parseCentsOrNull', () => {
  it.each([
    ['1.234,5', 123450],
    ['1.234,56', 123456],
    ['12', 1200],
    ['-3', -300],
    ['-0,50', -50],
    [' 1 000,00 ', 100000],
    ['0,5', 50],
    [',5', 50],
    ['5,', 500],
    ['1,2,3', null],
    ['12,345', null],
    ['', null],
    ['   ', null],
    ['-', null],
    ['.', null],
    ['abc', null],
    ['1e3', null],
    ['--1', null],
  ])('%j → %j', (text, cents) => {
    expect(parseCentsOrNull(text)).toBe(cents);
  });
});

describe('parseCents', () => {
  it.each([
    ['12,345', 0],
    ['', 0],
    ['7,1', 710],
  ])('%j → %j', (text, cents) => expect(parseCents(text)).toBe(cents));
});

describe('formatCents', () => {
  it.each([
    [null, '0,00\u00a0€'],
    [undefined, '0,00\u00a0€'],
    [123456, '1.234,56\u00a0€'],
    [-50, '-0,50\u00a0€'],
    [5, '0,05\u00a0€'],
  ])('%j → %j', (cents, text) => expect(formatCents(cents)).toBe(text));
});

describe('centsToInput', () => {
  it.each([
    [123450, '1234,50'],
    [5, '0,05'],
    [-50, '-0,50'],
    [0, '0,00'],
  ])('%j → %j', (cents, text) => expect(centsToInput(cents)).toBe(text));

  it('round-trips through parsing', () => {
    for (const c of [0, 1, 99, 100, 123456, -7, -123456]) expect(parseCentsOrNull(centsToInput(c))).toBe(c);
  });
});

describe('guardCents', () => {
  it('passes integers through', () => expect(guardCents(42)).toBe(42));
  it('refuses fractions', () => expect(() => guardCents(1.5)).toThrow('Cent-Beträge müssen ganzzahlig sein, erhalten: 1.5'));
  it('refuses unsafe magnitudes', () =>
    expect(() => guardCents(2 ** 53)).toThrow(`Cent-Betrag außerhalb des sicheren Integer-Bereichs: ${2 ** 53}`));
  it('accepts the largest safe integer', () => expect(guardCents(2 ** 53 - 1)).toBe(2 ** 53 - 1));
});
