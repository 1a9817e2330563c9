// The overlay window's size for a page column of height h (CSS pixels). Returns null
// when nothing should change.
export const MAX_WIDTH = 780;

export function screenLimits(monitor, screenInfo) {
  let w = 0;
  let h = 0;
  if (monitor && monitor.size && Number(monitor.size.width) > 0) {
    const scale = Number(monitor.scaleFactor) > 0 ? Number(monitor.scaleFactor) : 1;
    w = Number(monitor.size.width) / scale;
    h = Number(monitor.size.height) / scale;
  } else if (screenInfo && Number(screenInfo.availWidth) > 0 && Number(screenInfo.availHeight) > 0) {
    w = Number(screenInfo.availWidth);
    h = Number(screenInfo.availHeight);
  } else {
    w = 780;
    h = 600;
  }
  return { width: Math.max(320, Math.floor(w - 24)), height: Math.max(240, Math.floor(h - 64)) };
}

export function targetSize(columnHeight, limits) {
  const h = Math.ceil(columnHeight);
  if (!(h >= 80)) return null;
  return { width: Math.min(MAX_WIDTH, limits.width), height: Math.min(h, limits.height) };
}

// Whether the page must scroll: the column is taller than the window by more than 4 px.
export function needsScroll(columnHeight, innerHeight) {
  return Math.ceil(columnHeight) > innerHeight + 4;
}
