import '@fontsource/inter/latin-400.css';
import '@fontsource/inter/latin-500.css';
import '@fontsource/inter/latin-600.css';
import '@fontsource/inter/latin-700.css';
import '@fontsource/inter/cyrillic-400.css';
import '@fontsource/inter/cyrillic-500.css';
import '@fontsource/inter/cyrillic-600.css';
import '@fontsource/inter/cyrillic-700.css';
import '@fontsource/inter/latin-ext-400.css';
import '@fontsource/inter/latin-ext-600.css';
import '@fontsource/inter-tight/latin-700.css';
import '@fontsource/inter-tight/latin-800.css';
import '@fontsource/inter-tight/cyrillic-700.css';
import '@fontsource/inter-tight/cyrillic-800.css';
import './styles/app.css';
import { loadPart, preloadParts } from './screens/load';
import { startApp } from './store/startup';
import { startMainTrace } from './store/trace';

// The view (layout, icons, components) and the optimisation's session hooks are
// chunks of their own: the page's first native call needs neither.
void startApp({
  loadScreen: loadPart,
  mount: () => import('./view').then((m) => m.mountApp()),
  sessionHooks: () => Promise.all([import('./store/optimize'), import('./store/lan')]).then(([o, l]) => o.installSysHooks(l.lanLeave)),
}).then(() => {
  preloadParts();
  startMainTrace();
});
