import { useEffect, useState } from 'react';
import { productInfo } from '../productInfo.js';
import { helpBodies, helpTabs } from './helpContent.jsx';

const TAB = 'rounded-control px-3 py-1.5 text-left text-sm transition-colors';

// The built-in guide: a sidebar of tabs and the chosen tab's text. `initialTab` is read
// once; an id it does not know shows the overview.
export default function HelpOverlay({ initialTab, onClose }) {
  const [tab, setTab] = useState(() =>
    helpTabs.some((t) => t.id === initialTab) ? initialTab : 'overview',
  );
  const current = helpTabs.find((t) => t.id === tab);

  useEffect(() => {
    const onKeyDown = (event) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [onClose]);

  return (
    <div className="flex h-full min-h-0 bg-surface-2">
      <aside className="flex w-56 shrink-0 flex-col gap-0.5 border-r border-border bg-chrome p-3">
        <div className="mb-3 px-2">
          <div className="text-sm font-semibold text-text-primary">{productInfo.name} Help</div>
          <div className="text-xs text-text-muted">{productInfo.tagline}</div>
        </div>
        {helpTabs.map((t) => (
          <button
            key={t.id}
            type="button"
            data-help-tab={t.id}
            aria-current={t.id === tab ? 'page' : undefined}
            onClick={() => setTab(t.id)}
            className={`${TAB} ${
              t.id === tab
                ? 'bg-surface font-medium text-text-primary'
                : 'text-text-secondary hover:text-text-primary'
            }`}
          >
            {t.label}
          </button>
        ))}
        <button type="button" onClick={onClose} className={`${TAB} mt-auto text-text-muted hover:text-text-primary`}>
          Close
        </button>
      </aside>
      <div className="min-w-0 flex-1 overflow-y-auto">
        <article className="mx-auto max-w-2xl px-8 py-10" data-help-content={tab}>
          <h2 className="mb-3 text-xl font-semibold text-text-primary">{current.heading}</h2>
          {helpBodies[tab]}
        </article>
      </div>
    </div>
  );
}

