import { useCallback, useEffect, useState } from 'react';
import { HELP_OPEN_EVENT } from '../shell/menuRouting.js';
import HelpOverlay from './HelpOverlay.jsx';

// Shows the Help overlay over the whole window when a part of the page asks for it
// (`mvn:help-open`, with the tab to open as its detail). A request while it is open
// changes nothing that shows: the overlay keeps its tab.
export default function HelpOverlayHost() {
  const [tab, setTab] = useState(null);

  useEffect(() => {
    const onOpen = (event) => {
      const detail = event.detail;
      setTab(typeof detail === 'string' && detail !== '' ? detail : 'getting-started');
    };
    window.addEventListener(HELP_OPEN_EVENT, onOpen);
    return () => window.removeEventListener(HELP_OPEN_EVENT, onOpen);
  }, []);

  const close = useCallback(() => setTab(null), []);
  if (tab === null) return null;
  return (
    <div className="fixed inset-0 z-[100] bg-surface" role="dialog" aria-modal="true" aria-label="Help">
      <HelpOverlay initialTab={tab} onClose={close} />
    </div>
  );
}
