import { useEffect, useState } from 'react';
import logoUrl from '../assets/tessary-logo.png';
import { appVersion } from '../bridge.js';
import { productInfo } from '../productInfo.js';
import { useTheme } from './useTheme.js';

const APPEARANCE_CHOICES = [
  { value: 'light', label: 'Light', hint: 'Always light' },
  { value: 'dark', label: 'Dark', hint: 'Always dark' },
  { value: 'system', label: 'System', hint: 'Match macOS' },
];

function AppearanceCard() {
  const { mode, setMode } = useTheme();
  return (
    <section className="mv-card space-y-4">
      <h2 className="mv-label">Appearance</h2>
      <div className="grid grid-cols-3 gap-2">
        {APPEARANCE_CHOICES.map((choice) => {
          const selected = choice.value === mode;
          return (
            <button
              key={choice.value}
              type="button"
              aria-pressed={selected}
              data-theme-choice={choice.value}
              onClick={() => setMode(choice.value)}
              className={`flex flex-col items-start rounded-control border-2 px-3 py-2 text-left transition-colors ${
                selected ? 'border-accent font-semibold' : 'border-border hover:border-accent'
              }`}
            >
              <span className={`text-sm ${selected ? 'text-text-primary' : 'text-text-secondary'}`}>
                {choice.label}
              </span>
              <span className="text-xs text-text-muted">{choice.hint}</span>
            </button>
          );
        })}
      </div>
    </section>
  );
}

function AboutCard() {
  const [version, setVersion] = useState(null);
  useEffect(() => {
    let live = true;
    appVersion().then(
      (v) => live && setVersion(typeof v === 'string' && v !== '' ? v : null),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <section className="mv-card flex flex-col gap-1" id="about">
      <h2 className="mv-label">About</h2>
      <div className="flex items-center gap-3">
        <img src={logoUrl} alt="" draggable={false} className="h-12 w-12 rounded-card" />
        <div>
          <div className="text-lg font-semibold text-text-primary">{productInfo.name}</div>
          <div className="text-sm text-text-secondary">{productInfo.tagline}</div>
        </div>
      </div>
      <p className="text-sm text-text-muted" data-version="">
        Version {version ?? '—'}
      </p>
      <p className="text-sm text-text-muted">{productInfo.domain}</p>
      <p className="mt-1 text-sm text-text-secondary">
        Your photos stay on your device. {productInfo.name} catalogs your libraries so you can browse
        everything offline — even when the originals live on drives that aren&apos;t plugged in.
      </p>
    </section>
  );
}

// The user's choice of look, and what this program is.
export default function SettingsPage() {
  return (
    <div className="min-h-0 flex-1 overflow-y-auto">
      <div className="mx-auto max-w-2xl space-y-8 px-8 py-10">
        <header>
          <h1 className="text-xl font-semibold text-text-primary">Settings</h1>
          <p className="mt-1 text-sm text-text-secondary">
            {productInfo.name} — {productInfo.tagline}
          </p>
        </header>
        <AppearanceCard />
        <AboutCard />
      </div>
    </div>
  );
}
