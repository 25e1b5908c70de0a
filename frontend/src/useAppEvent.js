import { useEffect, useRef } from 'react';
import { listenEvent } from './bridge.js';

// Subscribes `handler` to the application event `name` for as long as the component is
// mounted. The handler may change on every render without a new subscription. When the
// component goes before the subscription has resolved, the late unsubscribe function is
// called as soon as it arrives, so no handler outlives its component.
export function useAppEvent(name, handler) {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => {
    let gone = false;
    let stop = null;
    listenEvent(name, (event) => ref.current(event)).then((unlisten) => {
      if (gone) unlisten();
      else stop = unlisten;
    });
    return () => {
      gone = true;
      if (stop) stop();
    };
  }, [name]);
}
