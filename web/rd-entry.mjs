// The bundle served as /rd/rd.js: the browser RDP component (it registers the custom element
// `iron-remote-desktop`), its RDP backend (the WebAssembly core travels inside it as a data: URL), and last
// the page module that starts them and drives the component. The two libraries are imported lazily so that
// a failure while they start shows on the page instead of leaving it at "loading…".
import { startPage } from './rd-page.js';

startPage({
  component: () => import('@devolutions/iron-remote-desktop'),
  backend: () => import('@devolutions/iron-remote-desktop-rdp'),
});
