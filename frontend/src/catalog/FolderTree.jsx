import { formatBytes, formatCount } from '../format.js';

const INDENT = 22;

function Chevron({ open }) {
  return (
    <svg width="13" height="13" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2.5" aria-hidden="true">
      <path d={open ? 'M6 9l6 6 6-6' : 'M9 6l6 6-6 6'} strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

// One folder of a drive's tree and, while open, its subfolders (fetched on first opening
// by the page, kept in `tree.cache`).
export default function TreeRow({ volume, node, depth, tree, actions }) {
  const key = `${volume.id}:${node.path}`;
  const open = tree.expanded.has(key);
  const children = tree.cache.get(key);
  const linkOff = !volume.is_online || actions.busy;
  return (
    <div data-tree-row={node.path}>
      <div className="flex items-center gap-2 py-1.5 pr-1" style={{ paddingLeft: INDENT * depth }}>
        {node.hasChildren ? (
          <button
            type="button"
            className="flex h-[13px] w-[13px] shrink-0 items-center justify-center text-text-muted hover:text-text-primary"
            title={open ? 'Collapse' : 'Show subfolders'}
            aria-label={open ? 'Collapse' : 'Show subfolders'}
            aria-expanded={open}
            onClick={() => tree.toggle(volume.id, node.path)}
          >
            <Chevron open={open} />
          </button>
        ) : (
          <span className="inline-block h-[13px] w-[13px] shrink-0" />
        )}
        <span aria-hidden="true">📁</span>
        <span className="min-w-0 truncate text-sm text-text-primary" data-name="">
          {node.name}
        </span>
        <span className="shrink-0 text-xs text-text-muted" data-counts="">
          {formatCount(node.assetCount)} photos · {formatBytes(node.bytes)}
        </span>
        <span className="ml-auto flex shrink-0 items-center gap-3 text-xs">
          <button
            type="button"
            className="font-medium text-accent hover:underline disabled:cursor-not-allowed disabled:opacity-50 disabled:no-underline"
            title="Re-scan this folder — unchanged files fast-skip"
            disabled={linkOff}
            onClick={() => actions.reindex(volume, node.path)}
          >
            Re-index
          </button>
          <button
            type="button"
            className="text-danger underline"
            onClick={() =>
              actions.remove({
                kind: 'folder',
                volumeId: volume.id,
                folder: node.path,
                label: node.path === '' ? `${volume.label} root files` : node.path,
              })
            }
          >
            Remove…
          </button>
        </span>
      </div>
      {open && (
        <div>
          {children === undefined ? (
            <p className="py-1 text-xs text-text-muted" style={{ paddingLeft: INDENT * (depth + 1) + 20 }}>
              Loading…
            </p>
          ) : children.length === 0 ? (
            <p className="py-1 text-xs text-text-muted" style={{ paddingLeft: INDENT * (depth + 1) + 20 }}>
              No subfolders — photos live directly in this folder.
            </p>
          ) : (
            children.map((child) => (
              <TreeRow
                key={child.path}
                volume={volume}
                depth={depth + 1}
                tree={tree}
                actions={actions}
                node={{
                  path: child.path,
                  name: child.name,
                  assetCount: child.asset_count,
                  bytes: child.bytes,
                  hasChildren: child.has_children,
                }}
              />
            ))
          )}
        </div>
      )}
    </div>
  );
}
