import { useEffect, useState } from 'react';
import { invoke, listen } from './bridge.js';

// Events of the application that this page shows as they arrive.
const SHOWN_EVENTS = ['menu-event', 'confirm-quit'];

export default function StartPage() {
  const [settings, setSettings] = useState({ state: 'loading' });
  const [events, setEvents] = useState([]);

  useEffect(() => {
    const stops = SHOWN_EVENTS.map((name) =>
      listen(name, (payload) => setEvents((list) => [...list, { name, payload }])),
    );
    return () => stops.forEach((stop) => stop());
  }, []);

  useEffect(() => {
    let live = true;
    invoke('settings_list')
      .then((rows) => live && setSettings({ state: 'ready', rows }))
      .catch((error) => live && setSettings({ state: 'failed', error: String(error) }));
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="mx-auto max-w-4xl p-8 font-sans text-slate-900">
      <h1 className="text-2xl font-semibold">Tessary</h1>

      <section className="mt-6">
        <h2 className="text-lg font-medium">Settings</h2>
        {settings.state === 'loading' && <p id="settings-loading">Loading…</p>}
        {settings.state === 'failed' && (
          <p id="settings-error" className="text-red-700">
            {settings.error}
          </p>
        )}
        {settings.state === 'ready' && (
          <table id="settings" className="mt-2 w-full text-left text-sm">
            <tbody>
              {settings.rows.map((row) => (
                <tr key={row.key} data-key={row.key} className="border-t border-slate-200">
                  <td className="py-1 pr-4 font-mono">{row.key}</td>
                  <td className="py-1 font-mono">
                    {row.value === null ? '(none)' : row.value}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>

      <section className="mt-6">
        <h2 className="text-lg font-medium">Events</h2>
        <ol id="events" className="mt-2 font-mono text-sm">
          {events.map((e, i) => (
            <li key={i} data-event={e.name}>
              {e.name} {JSON.stringify(e.payload)}
            </li>
          ))}
        </ol>
      </section>
    </main>
  );
}
