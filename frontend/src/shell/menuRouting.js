// What each native menu item does in the page. The menu sends its item id as the payload
// of `menu-event`; ids not listed here change nothing.

export const HELP_OPEN_EVENT = 'mvn:help-open';

// Opens the Help overlay, on `tab` when given, else on its default tab.
export function requestHelp(tab) {
  window.dispatchEvent(new CustomEvent(HELP_OPEN_EVENT, { detail: tab }));
}

const MENU_ROUTES = {
  open_settings: (navigate) => navigate('/settings'),
  view_catalog: (navigate) => navigate('/catalog'),
  view_library: (navigate) => navigate('/library'),
  help_open: () => requestHelp(),
  help_shortcuts: () => requestHelp('shortcuts'),
  help_diagnostics: (navigate) => navigate('/diagnostics'),
};

// Carries out the menu item `id`; `navigate` pushes a new history entry.
export function routeMenuId(id, navigate) {
  if (typeof id === 'string' && Object.hasOwn(MENU_ROUTES, id)) MENU_ROUTES[id](navigate);
}
