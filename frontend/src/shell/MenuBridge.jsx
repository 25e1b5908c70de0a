import { useEffect, useRef } from 'react';
import { useNavigate } from 'react-router';
import { useAppEvent } from '../useAppEvent.js';
import { routeMenuId } from './menuRouting.js';

const EDITABLE_TAGS = new Set(['INPUT', 'TEXTAREA', 'SELECT']);

// Backspace and Delete outside text entry would otherwise make the web view go back.
function swallowNavigationKeys(event) {
  if (event.key !== 'Backspace' && event.key !== 'Delete') return;
  const target = event.target;
  if (target instanceof Element && (EDITABLE_TAGS.has(target.tagName) || target.isContentEditable)) {
    return;
  }
  event.preventDefault();
}

// Turns native menu choices and the page's own shortcuts into navigation. Draws nothing.
export default function MenuBridge() {
  const navigate = useNavigate();
  const navigateRef = useRef(navigate);
  navigateRef.current = navigate;

  useAppEvent('menu-event', (event) => routeMenuId(event.payload, navigateRef.current));

  useEffect(() => {
    // Physical keys, not characters: Option turns digits into other characters.
    const onKeyDown = (event) => {
      if (!(event.metaKey || event.ctrlKey) || !event.altKey || event.shiftKey) return;
      if (event.code === 'Digit1') {
        event.preventDefault();
        navigate('/catalog');
      } else if (event.code === 'Digit2') {
        event.preventDefault();
        navigate('/library');
      }
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [navigate]);

  useEffect(() => {
    window.addEventListener('keydown', swallowNavigationKeys, true);
    return () => window.removeEventListener('keydown', swallowNavigationKeys, true);
  }, []);

  return null;
}
