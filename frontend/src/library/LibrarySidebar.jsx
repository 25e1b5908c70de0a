import { useCallback, useEffect, useRef, useState } from 'react';
import { invokeCommand } from '../bridge.js';
import { ChevronDownIcon, ChevronRightIcon } from '../shell/icons.jsx';
import { grouped, isAllScope } from './libraryFormat.js';

const RELOAD_MS = 8000;
const NOTE = 'text-[11px] italic text-white/40';
const rowClass = (highlighted) => `flex items-center ${highlighted ? 'bg-accent/25' : 'hover:bg-white/5'}`;
const entryText = (highlighted) => (highlighted ? 'font-medium text-white' : 'text-white/80 hover:text-white');

// The tree of scopes on the Library page: all photos, the drives, their top-level
// folders, and deeper folders loaded once when first opened.
export default function LibrarySidebar({ scope, onOpen }) {
  const [volumes, setVolumes] = useState([]);
  const [folders, setFolders] = useState([]);
  const [loaded, setLoaded] = useState(false);
  const [openVolumes, setOpenVolumes] = useState(() => new Set());
  const [openFolders, setOpenFolders] = useState(() => new Set());
  const [subfolders, setSubfolders] = useState(() => new Map());
  const cache = useRef(subfolders);
  cache.current = subfolders;

  useEffect(() => {
    let live = true;
    const load = () => {
      Promise.all([invokeCommand('catalog_volumes', {}), invokeCommand('catalog_folders', {})]).then(
        ([v, f]) => {
          if (!live) return;
          setVolumes(v);
          setFolders(f);
          setLoaded(true);
        },
        () => {},
      );
    };
    load();
    const timer = setInterval(load, RELOAD_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  const toggleVolume = (id) =>
    setOpenVolumes((set) => {
      const next = new Set(set);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const toggleFolder = useCallback((volumeId, path) => {
    const key = `${volumeId}:${path}`;
    setOpenFolders((set) => {
      const next = new Set(set);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });
    if (!cache.current.has(key)) {
      invokeCommand('catalog_subfolders', { volumeId, parent: path }).then(
        (list) => setSubfolders((map) => new Map(map).set(key, list)),
        () => {},
      );
    }
  }, []);

  const folderRow = (volumeId, path, name, count, expandable, depth) => {
    const key = `${volumeId}:${path}`;
    const open = openFolders.has(key);
    const highlighted = scope.folderVolumeId === volumeId && scope.folder === path;
    const shownName = path === '' ? '(root files)' : name;
    const shownPath = path === '' ? '(root files)' : path;
    const cached = subfolders.get(key);
    return (
      <div key={key}>
        <div className={rowClass(highlighted)} style={{ paddingLeft: 24 + 14 * depth }} data-folder-row={key}>
          {expandable ? (
            <button
              type="button"
              title={open ? 'Collapse' : 'Show subfolders'}
              aria-label={open ? 'Collapse' : 'Show subfolders'}
              className="text-white/40 hover:text-white"
              onClick={() => toggleFolder(volumeId, path)}
            >
              {open ? <ChevronDownIcon size={12} /> : <ChevronRightIcon size={12} />}
            </button>
          ) : (
            <span className="inline-block w-[15px] shrink-0" />
          )}
          <button
            type="button"
            title={`${shownPath} · ${grouped(count)} photos`}
            className={`flex min-w-0 flex-1 items-center gap-1.5 py-1 pl-1 pr-3 text-left ${entryText(highlighted)}`}
            onClick={() => onOpen({ volumeId: null, folderVolumeId: volumeId, folder: path, label: shownName })}
          >
            <span>📁</span>
            <span className="min-w-0 flex-1 truncate">{shownName}</span>
            <span className="text-[10px] text-white/40">{grouped(count)}</span>
          </button>
        </div>
        {open && (
          <div>
            {cached === undefined ? (
              <div className={`${NOTE} py-0.5`} style={{ paddingLeft: 24 + 14 * depth + 30 }}>
                Loading…
              </div>
            ) : cached.length === 0 ? (
              <div className={`${NOTE} py-0.5`} style={{ paddingLeft: 24 + 14 * depth + 30 }}>
                No subfolders
              </div>
            ) : (
              cached.map((sub) => folderRow(volumeId, sub.path, sub.name, sub.asset_count, sub.has_children, depth + 1))
            )}
          </div>
        )}
      </div>
    );
  };

  const allHighlighted = isAllScope(scope);
  return (
    <div className="pb-1 text-[13px]" data-library-sidebar>
      <p className="px-4 py-2 text-[10px] italic text-white/40">
        Offline archive — browses cached previews, drives can be unplugged.
      </p>
      {volumes.length === 0 ? (
        <p className={`px-4 ${NOTE}`}>
          {loaded ? 'Nothing cataloged yet — add folders on the Catalog page.' : 'Loading catalog…'}
        </p>
      ) : (
        <>
          <button
            type="button"
            className={`block w-full truncate py-1.5 pl-6 pr-3 text-left ${
              allHighlighted ? 'bg-accent/25 font-medium text-white' : 'text-white/80 hover:bg-white/5 hover:text-white'
            }`}
            onClick={() => onOpen({ volumeId: null, folderVolumeId: null, folder: null, label: 'All' })}
          >
            All cataloged photos
          </button>
          {volumes.map((volume) => {
            const open = openVolumes.has(volume.id);
            const highlighted = scope.volumeId === volume.id;
            const own = folders.filter((f) => f.volume_id === volume.id);
            return (
              <div key={volume.id} data-volume-block={volume.id}>
                <div className={`${rowClass(highlighted)} pl-2`}>
                  <button
                    type="button"
                    title={open ? 'Collapse' : 'Expand folders'}
                    aria-label={open ? 'Collapse' : 'Expand folders'}
                    className="text-white/40 hover:text-white"
                    onClick={() => toggleVolume(volume.id)}
                  >
                    {open ? <ChevronDownIcon size={13} /> : <ChevronRightIcon size={13} />}
                  </button>
                  <button
                    type="button"
                    title={
                      volume.is_online
                        ? `${volume.label} — connected, full-res available`
                        : `${volume.label} — offline, previews only`
                    }
                    className={`flex min-w-0 flex-1 items-center gap-2 py-1.5 pl-1 pr-3 text-left ${entryText(highlighted)}`}
                    onClick={() => onOpen({ volumeId: volume.id, folderVolumeId: null, folder: null, label: volume.label })}
                  >
                    <span
                      className={`h-2 w-2 shrink-0 rounded-full ${volume.is_online ? 'bg-emerald-400' : 'bg-zinc-400'}`}
                    />
                    <span className="min-w-0 flex-1 truncate">{volume.label}</span>
                    {!volume.is_online && <span className="text-[10px] text-white/40">offline</span>}
                  </button>
                </div>
                {open &&
                  (own.length === 0 ? (
                    <p className={`${NOTE} py-0.5`} style={{ paddingLeft: 36 }}>
                      No folders cataloged yet.
                    </p>
                  ) : (
                    own.map((f) => folderRow(volume.id, f.folder, f.folder, f.asset_count, f.folder !== '', 0))
                  ))}
              </div>
            );
          })}
        </>
      )}
    </div>
  );
}
