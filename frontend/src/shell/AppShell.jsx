import { Outlet } from 'react-router';
import NavBar from './NavBar.jsx';

// The frame of every page: the top bar, and below it the page, which scrolls itself.
export default function AppShell() {
  return (
    <div className="flex h-full flex-col bg-surface-2">
      <NavBar />
      <main className="flex min-h-0 flex-1 flex-col overflow-hidden">
        <Outlet />
      </main>
    </div>
  );
}
