import { useCallback, useEffect, useRef, useState } from 'react';
import { invokeCommand, openDialog, saveDialog } from '../bridge.js';
import { useToast } from '../toast/ToastProvider.jsx';
import { ContextMenu, ContextMenuHeader, ContextMenuItem, ContextMenuSeparator } from './ContextMenu.jsx';
import FormField from './FormField.jsx';
import GridCell from './GridCell.jsx';
import { ExportDialog, RemoveDialog } from './PhotoDialogs.jsx';
import PreviewOverlay from './PreviewOverlay.jsx';
import { clickSelection, driveSignature, exportOutcome, grouped, removalMessage } from './libraryFormat.js';

export const PAGE_SIZE = 200;
const SEARCH_DEBOUNCE_MS = 200;
const DRIVE_WATCH_MS = 3000;
const OFFLINE_TEXT = 'Drive offline — connect it to use full-res actions.';

// The photos of one scope: search, endless grid, selection and the actions on photos.
// The page gives each scope a browser of its own, so all of this starts afresh there.
export default function LibraryBrowser({ volumeId = null, folderVolumeId = null, folder = null }) {
  const { showToast } = useToast();
  const [rows, setRows] = useState([]);
  const [searchText, setSearchText] = useState('');
  const [page, setPage] = useState(0);
  const [more, setMore] = useState(false);
  const [loading, setLoading] = useState(false);
  const [picked, setPicked] = useState({ selection: [], anchor: null });
  const [menu, setMenu] = useState(null);
  const [detail, setDetail] = useState(null);
  const [exportIds, setExportIds] = useState(null);
  const [exporting, setExporting] = useState(false);
  const [removeIds, setRemoveIds] = useState(null);
  const [removing, setRemoving] = useState(false);

  const scrollRef = useRef(null);
  const sentinelRef = useRef(null);
  const mounted = useRef(true);
  // Every first-page load starts a new generation; answers of an older one (a page of
  // the previous search, a refresh begun before it) are dropped when they come late.
  const generation = useRef(0);
  const inflight = useRef(new Set());
  // The last page loaded and whether more follow, set as its answer arrives: the next page
  // is asked from these, not from state that shows only after the next render, so an
  // observer firing in between cannot ask for (and append) the same page twice.
  const paging = useRef({ page: 0, more: false });
  // The photo the overlay last asked for: only its answer may show.
  const wantedDetail = useRef(null);

  // Timers, the observer and key handlers read the current state through this.
  const live = useRef({});
  live.current = { rows, searchText, page, more, picked, menu, detail, exportIds, removeIds };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const filterFor = (limit, offset) => {
    const text = live.current.searchText;
    return {
      filter: {
        text: text === '' ? null : text,
        volume_id: volumeId,
        folder_volume_id: folderVolumeId,
        folder,
        limit,
        offset,
      },
    };
  };

  const loadPage = useCallback(
    (n) => {
      if (n === 0) {
        generation.current += 1;
        inflight.current.clear();
      }
      const gen = generation.current;
      const token = {};
      inflight.current.add(token);
      setLoading(true);
      invokeCommand('catalog_list', filterFor(PAGE_SIZE, n * PAGE_SIZE))
        .then((answer) => {
          if (!mounted.current || gen !== generation.current) return;
          paging.current = { page: n, more: answer.length === PAGE_SIZE };
          setRows((old) => (n === 0 ? answer : [...old, ...answer]));
          setMore(answer.length === PAGE_SIZE);
          setPage(n);
          if (n === 0 && scrollRef.current) scrollRef.current.scrollTop = 0;
        })
        .catch((error) => {
          if (!mounted.current || gen !== generation.current) return;
          showToast(`Catalog query failed: ${error}`, 'error');
        })
        .finally(() => {
          inflight.current.delete(token);
          if (mounted.current) setLoading(inflight.current.size > 0);
        });
    },
    // The scope never changes within one browser.
    [showToast],
  );

  const loadNextPage = useCallback(() => {
    const p = paging.current;
    if (p.more && inflight.current.size === 0) loadPage(p.page + 1);
  }, [loadPage]);

  // Search debounce: the first query of the scope waits too.
  useEffect(() => {
    const timer = setTimeout(() => loadPage(0), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [searchText, loadPage]);

  // Infinite scroll. The observer is also made anew when a load ends: it only reports
  // changes, so a sentinel that stayed in view while the page grew would never ask again.
  useEffect(() => {
    const root = scrollRef.current;
    const sentinel = sentinelRef.current;
    if (!root || !sentinel || typeof IntersectionObserver === 'undefined') return undefined;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) loadNextPage();
      },
      { root, rootMargin: '600px' },
    );
    observer.observe(sentinel);
    return () => observer.disconnect();
  }, [searchText, loading, loadNextPage]);

  const showDetail = useCallback(
    (assetId) => {
      wantedDetail.current = assetId;
      invokeCommand('catalog_asset_detail', { assetId }).then(
        (answer) => {
          if (mounted.current && wantedDetail.current === assetId) setDetail(answer);
        },
        (error) => {
          if (mounted.current) showToast(String(error), 'error');
        },
      );
    },
    [showToast],
  );

  const closeOverlay = useCallback(() => {
    wantedDetail.current = null;
    setDetail(null);
  }, []);

  // Drive watch: when a drive comes or goes, re-read every loaded page in one query and
  // the open overlay's detail.
  useEffect(() => {
    let signature = null;
    const tick = () => {
      invokeCommand('catalog_volumes', {})
        .then((volumes) => {
          if (!mounted.current) return;
          const now = driveSignature(volumes);
          if (signature === null || now === signature) {
            signature = now;
            return;
          }
          signature = now;
          const gen = generation.current;
          invokeCommand('catalog_list', filterFor((live.current.page + 1) * PAGE_SIZE, 0))
            .then((answer) => {
              if (!mounted.current || gen !== generation.current) return;
              setRows(answer);
              const shown = live.current.detail?.asset?.id;
              if (shown == null) return;
              return invokeCommand('catalog_asset_detail', { assetId: shown }).then((fresh) => {
                if (mounted.current && live.current.detail?.asset?.id === shown && wantedDetail.current === shown) {
                  setDetail(fresh);
                }
              });
            })
            .catch(() => {});
        })
        .catch(() => {});
    };
    tick();
    const timer = setInterval(tick, DRIVE_WATCH_MS);
    return () => clearInterval(timer);
  }, []);

  const clearSelection = useCallback(() => setPicked({ selection: [], anchor: null }), []);

  // Grid keys, off while an overlay, a dialog or the menu is open and inside text fields.
  useEffect(() => {
    const onKey = (event) => {
      const s = live.current;
      if (s.detail || s.exportIds || s.removeIds || s.menu) return;
      const tag = event.target?.tagName;
      if (tag === 'INPUT' || tag === 'TEXTAREA') return;
      if (event.key === ' ') {
        event.preventDefault();
        if (s.rows.length === 0) return;
        const atAnchor = s.rows.find((r) => r.asset_id === s.picked.anchor);
        showDetail((atAnchor ?? s.rows[0]).asset_id);
      } else if ((event.key === 'a' || event.key === 'A') && (event.metaKey || event.ctrlKey)) {
        event.preventDefault();
        setPicked((p) => ({ selection: s.rows.map((r) => r.asset_id), anchor: p.anchor }));
      } else if (event.key === 'Escape') {
        clearSelection();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [showDetail, clearSelection]);

  const step = useCallback(
    (d) => {
      const s = live.current;
      // Fast stepping goes on from the photo last asked for, not the one still shown.
      const current = wantedDetail.current ?? s.detail?.asset?.id;
      const i = s.rows.findIndex((r) => r.asset_id === current);
      if (i < 0) return;
      if (s.rows[i + d]) showDetail(s.rows[i + d].asset_id);
      if (d === 1 && i + d >= s.rows.length - 5 && s.more && inflight.current.size === 0) {
        loadPage(s.page + 1);
      }
    },
    [showDetail, loadPage],
  );

  // Overlay keys.
  useEffect(() => {
    if (!detail) return undefined;
    const onKey = (event) => {
      if (event.key === 'ArrowRight') {
        event.preventDefault();
        step(1);
      } else if (event.key === 'ArrowLeft') {
        event.preventDefault();
        step(-1);
      } else if (event.key === 'Escape') {
        closeOverlay();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [detail, step, closeOverlay]);

  const onCellClick = (row, event) => {
    const mods = { shift: event.shiftKey, toggle: event.metaKey || event.ctrlKey };
    setPicked((p) => clickSelection(p, row.asset_id, mods, live.current.rows));
  };

  const onCellMenu = (row, event) => {
    event.preventDefault();
    const { selection } = live.current.picked;
    let ids = selection;
    if (!selection.includes(row.asset_id)) {
      ids = [row.asset_id];
      setPicked({ selection: ids, anchor: row.asset_id });
    }
    setMenu({ x: event.clientX, y: event.clientY, ids });
  };

  // The first instance with a connected drive, or null after telling the user.
  const connectedOriginal = async (assetId) => {
    let answer;
    try {
      answer = await invokeCommand('catalog_asset_detail', { assetId });
    } catch (error) {
      showToast(String(error), 'error');
      return null;
    }
    const inst = (answer.instances ?? []).find((x) => x.absolute_path);
    if (!inst) {
      showToast(OFFLINE_TEXT, 'error');
      return null;
    }
    return inst;
  };

  const copyFile = async (srcPath, defaultName, assetId = null) => {
    let destPath;
    try {
      destPath = await saveDialog({ defaultPath: defaultName, title: 'Export' });
    } catch (error) {
      showToast(String(error), 'error');
      return;
    }
    if (!destPath) return;
    try {
      await invokeCommand('catalog_export_file', { srcPath, destPath, assetId });
      showToast(`Exported to ${destPath}`, 'success');
    } catch (error) {
      showToast(`Export failed: ${error}`, 'error');
    }
  };

  const reveal = (path) => {
    invokeCommand('shell_reveal_in_finder', { path }).catch((error) => showToast(String(error), 'error'));
  };

  const exportWith = async (kind) => {
    const ids = live.current.exportIds;
    if (!ids || ids.length === 0) return;
    let destDir;
    try {
      destDir = await openDialog({ directory: true, multiple: false, title: 'Export to folder' });
    } catch (error) {
      showToast(String(error), 'error');
      return;
    }
    if (typeof destDir !== 'string') return;
    setExporting(true);
    try {
      const result = await invokeCommand('catalog_export_assets', { assetIds: ids, destDir, kind });
      const { message, type } = exportOutcome(kind, result);
      showToast(message, type);
      setExportIds(null);
      clearSelection();
    } catch (error) {
      showToast(`Export failed: ${error}`, 'error');
    } finally {
      setExporting(false);
    }
  };

  const removeConfirmed = async () => {
    const ids = live.current.removeIds;
    setRemoving(true);
    try {
      const result = await invokeCommand('catalog_remove_assets', { assetIds: ids });
      showToast(removalMessage(result.assets_removed), 'success');
      setRemoveIds(null);
      clearSelection();
      loadPage(0);
    } catch (error) {
      showToast(String(error), 'error');
    } finally {
      setRemoving(false);
    }
  };

  const { selection, anchor } = picked;
  const selected = new Set(selection);
  const n = selection.length;
  const menuIds = menu?.ids ?? [];
  const one = menuIds.length === 1;
  const closeMenuThen = (action) => () => {
    setMenu(null);
    action();
  };

  return (
    <div className="flex min-h-0 flex-1 flex-col overflow-hidden" data-library-browser data-anchor={anchor ?? ''}>
      <div className="flex flex-wrap items-center gap-2 px-4 pb-2 pt-3">
        <div className="w-[288px]">
          <FormField
            placeholder="Search filename, person, keyword…"
            value={searchText}
            onChange={(event) => setSearchText(event.target.value)}
            aria-label="Search the catalog"
            data-library-search
          />
        </div>
        {n > 0 && (
          <div className="ml-auto flex items-center gap-2">
            <span className="text-sm text-text-secondary" data-selected-count>
              {grouped(n)} selected
            </span>
            <button
              type="button"
              title="Copy the selected photos to a folder — HD previews or full-res originals"
              onClick={() => setExportIds([...selection])}
              className="rounded-control bg-accent/90 px-3 py-1.5 text-sm font-medium text-dark hover:bg-accent"
            >
              Export ({n})…
            </button>
            <button
              type="button"
              title="Forget the selected photos — files on your drives are never touched"
              onClick={() => setRemoveIds([...selection])}
              className="rounded-control bg-red-600/90 px-3 py-1.5 text-sm font-medium text-white hover:bg-red-500"
            >
              Remove ({n})…
            </button>
            <button
              type="button"
              onClick={clearSelection}
              className="rounded-control border border-border bg-input-bg px-3 py-1.5 text-sm text-text-primary"
            >
              Clear
            </button>
          </div>
        )}
      </div>
      <div ref={scrollRef} className="min-h-0 flex-1 overflow-y-auto px-4 pb-16" data-library-scroll>
        {rows.length === 0 && !loading ? (
          <div className="mv-card py-10 text-center text-sm text-text-muted">
            Nothing here — this scope has no cataloged photos.
          </div>
        ) : (
          <div className="grid gap-2" style={{ gridTemplateColumns: 'repeat(auto-fill, minmax(190px, 1fr))' }}>
            {rows.map((row) => (
              <GridCell
                key={row.asset_id}
                row={row}
                selected={selected.has(row.asset_id)}
                onClick={(event) => onCellClick(row, event)}
                onDoubleClick={() => showDetail(row.asset_id)}
                onContextMenu={(event) => onCellMenu(row, event)}
              />
            ))}
          </div>
        )}
        <div ref={sentinelRef} className="h-px" data-library-sentinel />
        {loading && rows.length > 0 && <div className="py-2 text-center text-sm text-text-muted">Loading more…</div>}
      </div>

      <ContextMenu open={menu !== null} x={menu?.x ?? 0} y={menu?.y ?? 0} onClose={() => setMenu(null)}>
        <ContextMenuHeader>{one ? 'Catalog item' : `${grouped(menuIds.length)} catalog items`}</ContextMenuHeader>
        <ContextMenuItem
          label="Open Preview"
          disabled={!one}
          onClick={closeMenuThen(() => {
            if (live.current.rows.some((r) => r.asset_id === menuIds[0])) showDetail(menuIds[0]);
          })}
        />
        <ContextMenuSeparator />
        <ContextMenuItem
          label={one ? 'Export…' : `Export (${menuIds.length})…`}
          onClick={closeMenuThen(() => setExportIds(menuIds))}
        />
        <ContextMenuItem
          label="Copy Full-Resolution…"
          disabled={!one}
          onClick={closeMenuThen(async () => {
            const inst = await connectedOriginal(menuIds[0]);
            if (inst) await copyFile(inst.absolute_path, inst.filename, null);
          })}
        />
        <ContextMenuItem
          label="Reveal in Finder"
          disabled={!one}
          onClick={closeMenuThen(async () => {
            const inst = await connectedOriginal(menuIds[0]);
            if (inst) reveal(inst.absolute_path);
          })}
        />
        <ContextMenuSeparator />
        <ContextMenuItem
          label={one ? 'Remove from Catalog…' : `Remove from Catalog (${menuIds.length})…`}
          onClick={closeMenuThen(() => setRemoveIds(menuIds))}
        />
      </ContextMenu>

      {detail && (
        <PreviewOverlay
          detail={detail}
          rows={rows}
          more={more}
          onClose={closeOverlay}
          onStep={step}
          onPerson={(name) => {
            closeOverlay();
            setSearchText(name);
          }}
          onExportPreview={(src, name, assetId) => copyFile(src, name, assetId)}
          onReveal={reveal}
          onCopyOriginal={(src, name) => copyFile(src, name, null)}
          onRemove={(assetId) => {
            closeOverlay();
            setRemoveIds([assetId]);
          }}
        />
      )}
      {exportIds && (
        <ExportDialog ids={exportIds} exporting={exporting} onChoose={exportWith} onClose={() => setExportIds(null)} />
      )}
      {removeIds && (
        <RemoveDialog
          ids={removeIds}
          removing={removing}
          onConfirm={removeConfirmed}
          onClose={() => setRemoveIds(null)}
        />
      )}
    </div>
  );
}
