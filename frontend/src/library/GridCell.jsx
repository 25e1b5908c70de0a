import { toAssetUrl } from '../bridge.js';
import { formatCaptureDate, parseStringList } from './libraryFormat.js';

// One photo of the grid: its thumbnail (or name), whether its drive is connected, and a
// caption with name, date, drives and people.
export default function GridCell({ row, selected, onClick, onDoubleClick, onContextMenu }) {
  const people = parseStringList(row.people);
  const volumes = row.volumes ?? [];
  const peopleText = people.join(', ');
  return (
    <button
      type="button"
      title="Click to select · double-click to preview · right-click for actions"
      data-asset-id={row.asset_id}
      data-selected={selected ? 'true' : 'false'}
      onClick={onClick}
      onDoubleClick={onDoubleClick}
      onContextMenu={onContextMenu}
      className={`flex flex-col overflow-hidden rounded-card border-2 bg-surface text-left shadow-sm ${
        selected ? 'border-accent' : 'border-border hover:border-secondary'
      }`}
      style={{ contentVisibility: 'auto', containIntrinsicSize: 'auto 200px' }}
    >
      <div className="relative w-full bg-surface-2" style={{ paddingTop: '75%' }}>
        <div className="absolute inset-0 flex items-center justify-center">
          {row.thumb_path ? (
            <img
              src={toAssetUrl(row.thumb_path)}
              alt={row.filename}
              loading="lazy"
              decoding="async"
              className="max-h-full max-w-full object-contain"
            />
          ) : (
            <span className="px-2 text-center font-mono text-[10px] text-text-muted opacity-40">
              {row.filename || 'No preview'}
            </span>
          )}
        </div>
        <span
          data-online={row.online ? 'true' : 'false'}
          title={row.online ? 'Original drive connected — full-res available' : 'Original offline — preview available'}
          className={`absolute right-1.5 top-1.5 h-2.5 w-2.5 rounded-full ring-2 ring-black/50 ${
            row.online ? 'bg-emerald-400' : 'bg-zinc-400'
          }`}
        />
        {selected && (
          <span className="absolute left-1.5 top-1.5 flex h-4 w-4 items-center justify-center rounded-full bg-accent text-[10px] text-white">
            ✓
          </span>
        )}
      </div>
      <div className="min-w-0 px-2 py-1.5">
        <div className="truncate font-mono text-[11px] text-text-primary" title={row.filename} data-cell-name>
          {row.filename}
        </div>
        <div className="flex gap-2 text-[10px] text-text-muted">
          <span className="shrink-0">{formatCaptureDate(row.capture_at)}</span>
          {volumes.length > 0 && <span className="ml-auto truncate">{volumes.join(', ')}</span>}
        </div>
        {people.length > 0 && (
          <div className="mt-1.5 truncate border-t border-border pt-1.5 text-[10px] text-teal" title={peopleText}>
            {peopleText}
          </div>
        )}
      </div>
    </button>
  );
}
