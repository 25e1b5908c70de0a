import { NavLink } from 'react-router';
import logoUrl from '../assets/tessary-logo.png';
import { dragRegionMouseDown } from '../bridge.js';
import { productInfo } from '../productInfo.js';
import { requestHelp } from './menuRouting.js';

const NAV_ITEMS = [
  { to: '/library', label: 'Library' },
  { to: '/catalog', label: 'Drives & Folders' },
  { to: '/settings', label: 'Settings' },
];

const ITEM = 'rounded-control px-3 py-1 text-sm no-underline transition-colors';
const IDLE = `${ITEM} text-slate-300 hover:text-white`;
const ACTIVE = `${ITEM} bg-white/10 font-medium text-white`;

// The word mark: the product name in two tones, its second part in teal.
function WordMark() {
  const name = productInfo.name;
  return (
    <span className="mr-2 text-sm font-semibold text-white">
      {name.slice(0, 4)}
      <span className="text-[#2dd4bf]">{name.slice(4)}</span>
    </span>
  );
}

// The top bar: always dark, and the window's drag region. The wide left padding keeps
// clear of the window buttons of a title bar drawn over the content.
export default function NavBar() {
  return (
    <nav
      className="flex h-[44px] shrink-0 select-none items-center gap-1 border-b border-white/10 bg-dark pl-20 pr-3"
      onMouseDown={dragRegionMouseDown}
    >
      <img src={logoUrl} alt="" draggable={false} className="mr-2 h-6 w-6 rounded" />
      <WordMark />
      {NAV_ITEMS.map((item) => (
        // Active on its own path and below it ("/catalog/x"), not on "/catalogs".
        <NavLink key={item.to} to={item.to} className={({ isActive }) => (isActive ? ACTIVE : IDLE)}>
          {item.label}
        </NavLink>
      ))}
      <button type="button" className={IDLE} onClick={() => requestHelp()}>
        Help
      </button>
    </nav>
  );
}
