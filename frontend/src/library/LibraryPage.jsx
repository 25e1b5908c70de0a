import { useEffect, useState } from 'react';
import { invokeCommand } from '../bridge.js';
import { ChevronLeftIcon, ChevronRightIcon } from '../shell/icons.jsx';
import LibraryBrowser from './LibraryBrowser.jsx';
import LibrarySidebar from './LibrarySidebar.jsx';
import { ALL_SCOPE, isAllScope, scopeKey } from './libraryFormat.js';

const HEADER_POLL_MS = 5000;

// The header bar over the browser of one scope, and the browser itself, made anew for
// every scope key.
export function LibraryScopePane({ scope, navOpen, onToggleNav }) {
  const [volumes, setVolumes] = useState(null);

  useEffect(() => {
    let live = true;
    const poll = () =>
      invokeCommand('catalog_volumes', {}).then(
        (answer) => live && setVolumes(answer),
        () => {},
      );
    poll();
    const timer = setInterval(poll, HEADER_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  const all = isAllScope(scope);
  const driveId = scope.volumeId ?? scope.folderVolumeId;
  const drive = !all && volumes ? volumes.find((v) => v.id === driveId) : undefined;

  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="flex flex-wrap items-center gap-2 border-b border-border bg-chrome px-4 pb-2 pt-2.5">
        <button
          type="button"
          title={navOpen ? 'Hide catalog list' : 'Show catalog list'}
          aria-label={navOpen ? 'Hide catalog list' : 'Show catalog list'}
          onClick={onToggleNav}
          className="flex h-7 w-7 items-center justify-center rounded-control border border-border text-text-secondary hover:text-text-primary"
        >
          {navOpen ? <ChevronLeftIcon size={14} /> : <ChevronRightIcon size={14} />}
        </button>
        <span className="text-sm text-text-secondary" data-scope-title>
          Catalog · <span className="font-medium text-text-primary">{all ? 'All cataloged photos' : scope.label}</span>
        </span>
        {drive && (
          <span className="flex items-center gap-1.5 text-sm text-text-secondary" data-drive-state>
            <span className={`h-2 w-2 rounded-full ${drive.is_online ? 'bg-emerald-400' : 'bg-zinc-400'}`} />
            {drive.is_online ? 'Drive connected — full-res available' : 'Drive offline — previews only'}
          </span>
        )}
        <span className="ml-auto text-[11px] text-text-muted">
          Removing from the catalog never touches files on your drives.
        </span>
      </div>
      <LibraryBrowser
        key={scopeKey(scope)}
        volumeId={scope.volumeId}
        folderVolumeId={scope.folderVolumeId}
        folder={scope.folder}
      />
    </div>
  );
}

// The Library page: the scope tree at the left (it can be hidden) and the chosen scope.
export default function LibraryPage() {
  const [scope, setScope] = useState(ALL_SCOPE);
  const [navOpen, setNavOpen] = useState(true);
  const choose = (next) => {
    // The same scope again leaves the browser as it is.
    setScope((old) => (scopeKey(old) === scopeKey(next) ? old : next));
  };
  return (
    <div className="flex min-h-0 flex-1 flex-row" data-library-page>
      {navOpen && (
        <div className="w-64 shrink-0 overflow-y-auto border-r border-white/10 bg-dark">
          <LibrarySidebar scope={scope} onOpen={choose} />
        </div>
      )}
      <div className="flex min-w-0 flex-1 flex-col">
        <LibraryScopePane scope={scope} navOpen={navOpen} onToggleNav={() => setNavOpen((v) => !v)} />
      </div>
    </div>
  );
}
