// The toast classes come first in the stylesheet, so the page's own rules follow them.
import './toast/toast.module.css';
import './index.css';
import { boot } from './boot.jsx';

boot();
