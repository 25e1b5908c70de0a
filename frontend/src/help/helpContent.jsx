import { productInfo } from '../productInfo.js';

// The text of the Help overlay: fixed, and the same for everyone.

const name = productInfo.name;

export const helpTabs = [
  { id: 'overview', label: 'Overview', heading: `What ${name} does` },
  { id: 'getting-started', label: 'Getting started', heading: 'Getting started' },
  { id: 'browsing', label: 'Browsing offline', heading: 'Browsing offline' },
  { id: 'pairing', label: 'Your phone', heading: 'Your phone' },
  { id: 'shortcuts', label: 'Keyboard shortcuts', heading: 'Keyboard shortcuts' },
  { id: 'privacy', label: 'Privacy', heading: 'Privacy' },
];

// The keys of the application menu and of the page itself; this table handles none.
export const shortcutRows = [
  { keys: '⌘⌥1', action: 'Drives & Folders' },
  { keys: '⌘⌥2', action: 'Library' },
  { keys: '⌘,', action: 'Settings' },
  { keys: '⌘/', action: 'Help' },
  { keys: '⌘Q', action: 'Quit' },
];

function P({ children }) {
  return <p className="mb-3 text-sm leading-relaxed text-text-secondary">{children}</p>;
}

function Step({ n, children }) {
  return (
    <div className="mb-3 flex gap-3">
      <span className="flex h-6 w-6 shrink-0 items-center justify-center rounded-full border-2 border-accent text-xs font-semibold text-text-primary">
        {n}
      </span>
      <p className="text-sm leading-relaxed text-text-secondary">{children}</p>
    </div>
  );
}

function ShortcutTable() {
  return (
    <div className="overflow-hidden rounded-card border border-border" data-shortcuts="">
      {shortcutRows.map((row, i) => (
        <div
          key={row.keys}
          className={`flex items-center justify-between px-4 py-2.5 text-sm ${i % 2 === 0 ? 'bg-chrome' : 'bg-surface'}`}
        >
          <span className="text-text-secondary">{row.action}</span>
          <kbd className="rounded border border-border bg-surface-2 px-2 py-0.5 font-mono text-xs text-text-primary">
            {row.keys}
          </kbd>
        </div>
      ))}
    </div>
  );
}

export const helpBodies = {
  overview: (
    <>
      <P>
        {name} catalogs your photo libraries so you can browse everything offline — even when the
        originals live on external drives that aren&apos;t plugged in. It builds a fast, cached index
        of thumbnails and previews; your original files are never moved or modified.
      </P>
      <P>
        Browse your whole catalog on this Mac, and sync it to your phone over your local network so
        it&apos;s with you anywhere. Nothing is stored in the cloud.
      </P>
    </>
  ),
  'getting-started': (
    <>
      <Step n={1}>
        Go to <b>Drives &amp; Folders</b> and add a folder to catalog. Point it at a folder on an
        internal or external drive.
      </Step>
      <Step n={2}>
        {name} indexes it in the background — caching a thumbnail and a preview for every photo. You
        can keep working while it runs.
      </Step>
      <Step n={3}>
        Open <b>Library</b> to browse everything you&apos;ve cataloged. Unplug the drive and the
        photos are still there, from the cached previews.
      </Step>
    </>
  ),
  browsing: (
    <>
      <P>
        The <b>Library</b> shows every cataloged photo from its cached preview, so drives can be
        unplugged. Pick a scope on the left — all cataloged photos, a single drive, or a folder.
      </P>
      <P>
        A green dot means the drive is connected — then you get full resolution, plus{' '}
        <b>Reveal in Finder</b> and <b>Copy Full-Res</b> when you open a photo. A gray dot means the
        drive is offline and you&apos;re seeing previews only.
      </P>
      <P>
        Removing something from the catalog only clears {name}&apos;s cached copy — it never touches
        the files on your drives.
      </P>
    </>
  ),
  pairing: (
    <>
      <P>
        The {name} phone app browses the same catalog over your local Wi-Fi — no cloud, no uploads.
        Pair it from <b>Drives &amp; Folders</b> and your phone pulls thumbnails (and previews on
        demand) straight from this Mac.
      </P>
      <P>Both devices just need to be on the same network.</P>
    </>
  ),
  shortcuts: <ShortcutTable />,
  privacy: (
    <>
      <P>
        {name} is local-first. Your photos never leave your machine — there is no cloud storage and
        no upload. The catalog and its cached previews live on this Mac; syncing to your phone
        happens directly over your local network.
      </P>
      <P>
        Your original files are never modified. Cataloging and removing only affect {name}&apos;s own
        index and cached previews.
      </P>
    </>
  ),
};
