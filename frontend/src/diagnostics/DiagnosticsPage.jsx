import { useEffect, useRef, useState } from 'react';
import { assembleReport } from './report.js';

const GATHERING = 'Gathering diagnostics…';
const COPIED_FOR_MS = 2000;

// Puts `text` on the clipboard; where the clipboard interface is missing or refuses,
// falls back to the copy command on a selected text area. Never fails.
async function copyText(text) {
  if (typeof navigator.clipboard?.writeText === 'function') {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // Refused: the fallback below.
    }
  }
  const area = document.createElement('textarea');
  area.value = text;
  document.body.appendChild(area);
  area.select();
  try {
    document.execCommand('copy');
  } catch {
    // Nothing more to try; the user can still select the report by hand.
  }
  area.remove();
}

// The support page: one report assembled on every visit, shown and copied on request.
export default function DiagnosticsPage() {
  const [report, setReport] = useState(GATHERING);
  const [copied, setCopied] = useState(false);
  const reportRef = useRef(report);
  reportRef.current = report;
  const timers = useRef([]);

  useEffect(() => {
    let live = true;
    assembleReport().then((text) => live && setReport(text));
    const pending = timers.current;
    return () => {
      live = false;
      pending.forEach((timer) => clearTimeout(timer));
    };
  }, []);

  const copy = async () => {
    await copyText(reportRef.current);
    setCopied(true);
    // Each press has its own timer, so the label returns 2 s after the first press.
    timers.current.push(setTimeout(() => setCopied(false), COPIED_FOR_MS));
  };

  return (
    <div className="mx-auto flex h-full w-full max-w-4xl flex-col p-6">
      <div className="mb-2 flex items-center justify-between">
        <h1 className="text-lg font-semibold text-text-primary">Diagnostic Report</h1>
        <button
          type="button"
          onClick={copy}
          className="h-8 rounded px-3 text-sm font-semibold bg-[#22d3ee] text-[#0a1020]"
        >
          {copied ? 'Copied!' : 'Copy report'}
        </button>
      </div>
      <p className="mb-3 text-xs text-text-muted">
        If thumbnails don&apos;t render: open the folder that fails first, then come here so the
        runtime log captures it. Click <b>Copy report</b> and send it over.
      </p>
      <pre
        id="diagnostics-report"
        className="min-h-0 flex-1 overflow-auto whitespace-pre-wrap break-words rounded border border-border bg-surface-2 p-3 font-mono text-xs text-text-secondary"
      >
        {report}
      </pre>
    </div>
  );
}
