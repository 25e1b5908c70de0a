import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter } from 'react-router';
import App from './App.jsx';
import { CatalogIngestProvider } from './catalog/CatalogIngestProvider.jsx';
import { installErrorCapture } from './diagnostics/runtimeLog.js';
import { applyTheme, readStoredMode, resolveTheme } from './settings/theme.js';
import { TasksProvider } from './tasks/TasksProvider.jsx';
import { ToastProvider } from './toast/ToastProvider.jsx';

// Starts the page: error capture first, then the stored theme, and only then the first
// render, so the first frame already has the chosen look.
export async function boot({
  doc = document,
  readMode = readStoredMode,
  render = (root) => renderApp(root),
} = {}) {
  installErrorCapture();
  const root = doc.getElementById('root');
  if (!root) throw new Error('#root element missing from index.html');
  let mode = 'system';
  try {
    mode = await readMode();
  } catch {
    // An unreadable choice means the system's look; the page still starts.
  }
  applyTheme(resolveTheme(mode));
  render(root);
}

export function renderApp(root) {
  createRoot(root).render(
    <StrictMode>
      <ToastProvider>
        <TasksProvider>
          <BrowserRouter>
            <CatalogIngestProvider>
              <App />
            </CatalogIngestProvider>
          </BrowserRouter>
        </TasksProvider>
      </ToastProvider>
    </StrictMode>,
  );
}
