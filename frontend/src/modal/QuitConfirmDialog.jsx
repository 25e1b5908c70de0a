import { useState } from 'react';
import { invokeCommand } from '../bridge.js';
import { useAppEvent } from '../useAppEvent.js';
import Modal from './Modal.jsx';

// Asked when the user quits or closes the window while a matching run is going on.
export default function QuitConfirmDialog() {
  const [shown, setShown] = useState(false);
  useAppEvent('confirm-quit', () => setShown(true));
  const close = () => setShown(false);
  return (
    <Modal
      open={shown}
      onClose={close}
      title="Pairmark is still processing"
      widthClass="max-w-sm"
      actions={
        <>
          <button type="button" className="mv-btn mv-btn-secondary" onClick={close}>
            Keep working
          </button>
          <button
            type="button"
            className="mv-btn mv-btn-danger"
            // The process ends without answering; a refusal leaves the choice open.
            onClick={() => invokeCommand('force_quit').catch(() => {})}
          >
            Quit anyway
          </button>
        </>
      }
    >
      A Pairmark run is still going. Quit now and it won&apos;t finish — you&apos;ll need to run it
      again. Quit anyway?
    </Modal>
  );
}
