import { Navigate, Route, Routes } from 'react-router';
import CatalogPage from './catalog/CatalogPage.jsx';
import DiagnosticsPage from './diagnostics/DiagnosticsPage.jsx';
import HelpOverlayHost from './help/HelpOverlayHost.jsx';
import LibraryPage from './library/LibraryPage.jsx';
import QuitConfirmDialog from './modal/QuitConfirmDialog.jsx';
import SettingsPage from './settings/SettingsPage.jsx';
import AppShell from './shell/AppShell.jsx';
import MenuBridge from './shell/MenuBridge.jsx';
import TasksTray from './tasks/TasksTray.jsx';
import ToastStack from './toast/ToastStack.jsx';

// Every page sits in the shell; "/" and unknown paths go to the catalog without leaving a
// history entry behind. The catalog and library routes draw an empty page area until
// their pages mount there.
export default function App() {
  return (
    <>
      <MenuBridge />
      <Routes>
        <Route element={<AppShell />}>
          <Route path="/catalog" element={<CatalogPage />} />
          <Route path="/library" element={<LibraryPage />} />
          <Route path="/settings" element={<SettingsPage />} />
          <Route path="/diagnostics" element={<DiagnosticsPage />} />
          <Route index element={<Navigate to="/catalog" replace />} />
          <Route path="*" element={<Navigate to="/catalog" replace />} />
        </Route>
      </Routes>
      <ToastStack />
      <TasksTray />
      <QuitConfirmDialog />
      <HelpOverlayHost />
    </>
  );
}
