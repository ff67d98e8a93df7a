import { describe, expect, it } from 'vitest';
import { clampOffset, clampZoom, displaySize, outputRect, wheelZoom } from './cropper-math';

describe('cropper geometry', () => {
  it('scales the image to cover the viewport', () => {
    expect(displaySize(600, 300, 1)).toEqual({ w: 576, h: 288 });
    expect(displaySize(100, 400, 2)).toEqual({ w: 576, h: 2304 });
  });

  it('limits panning so the image always covers the viewport', () => {
    // 576 × 288: 144 px to spare left and right, none up and down.
    expect(clampOffset({ x: 500, y: 50 }, 600, 300, 1)).toEqual({ x: 144, y: 0 });
    expect(clampOffset({ x: -500, y: -50 }, 600, 300, 1)).toEqual({ x: -144, y: 0 });
    expect(clampOffset({ x: 10, y: -20 }, 300, 300, 2)).toEqual({ x: 10, y: -20 });
  });

  it('keeps zoom between 1 and 4; one wheel unit is 0.0015', () => {
    expect(wheelZoom(1, -100)).toBeCloseTo(1.15);
    expect(wheelZoom(1, 100)).toBe(1);
    expect(wheelZoom(3.9, -1000)).toBe(4);
    expect(clampZoom(Number.NaN)).toBe(1);
  });

  it('maps the viewport onto the 512 px output', () => {
    expect(outputRect(300, 300, 1, { x: 0, y: 0 })).toEqual({ x: 0, y: 0, w: 512, h: 512 });
    const r = outputRect(300, 300, 2, { x: 144, y: 0 });
    // Zoomed twice and panned fully right: the image's left edge sits at the output's left edge.
    expect(r).toEqual({ x: 0, y: -256, w: 1024, h: 1024 });
  });
});
