// Checks the diagnostic report runs inside the web view itself: can it load a local file
// through the asset scheme, and is the stylesheet there and working.

export const IMAGE_PROBE_TIMEOUT_MS = 5000;

// Loads `url` into an image; answers one line and never rejects. Gives up after 5 s.
export function assetImageProbe(url) {
  return new Promise((resolve) => {
    const img = new Image();
    let settled = false;
    const settle = (line) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolve(line);
    };
    const timer = setTimeout(
      () => settle('TIMEOUT (5s) — asset:// never resolved'),
      IMAGE_PROBE_TIMEOUT_MS,
    );
    img.onload = () => settle(`LOADED ${img.naturalWidth}x${img.naturalHeight} — asset:// renders OK`);
    img.onerror = () => settle('onerror — asset:// failed to load/decode');
    img.src = url;
  });
}

// Fetches `url`; answers its status and content type, or why the fetch threw.
export async function assetFetchProbe(url) {
  try {
    const response = await fetch(url);
    const type = response.headers.get('content-type') ?? '?';
    return `status ${response.status} ${response.statusText}, content-type ${type}`;
  } catch (error) {
    return `fetch threw: ${String(error)}`;
  }
}

// The classes whose computed values show that the stylesheet is loaded and generated.
const PROBE_CLASSES = 'w-full aspect-[4/3] grid bg-surface-2 object-contain';

export function cssProbe(doc = document, win = window) {
  const lines = [
    `stylesheets loaded: ${doc.styleSheets.length}`,
    `devicePixelRatio: ${win.devicePixelRatio}   viewport: ${win.innerWidth}x${win.innerHeight}`,
  ];
  const box = doc.createElement('div');
  box.style.cssText = 'position:absolute;left:-9999px;top:0;width:200px;visibility:hidden';
  const inner = doc.createElement('div');
  inner.className = PROBE_CLASSES;
  box.appendChild(inner);
  doc.body.appendChild(box);
  try {
    const style = win.getComputedStyle(inner);
    lines.push(
      `probe in 200px box: w-full -> width:${style.width} (expect 200px)`,
      `aspect-[4/3] -> aspect-ratio:${style.aspectRatio || '(none)'}  offsetH:${inner.offsetHeight} (expect 150)`,
      `grid -> display:${style.display} (expect grid)`,
      `bg-surface-2 -> background-color:${style.backgroundColor} (expect non-transparent)`,
    );
  } finally {
    box.remove();
  }
  return lines;
}
