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
import { render } from 'preact';
import { App } from './App';
import { loadPart, preloadParts } from './screens/load';
import { startApp } from './store/startup';
import { lanLeave } from './store/lan';
import { installSysHooks } from './store/optimize';
import { startMainTrace } from './store/trace';

installSysHooks(lanLeave);
render(<App />, document.getElementById('app')!);
void startApp(loadPart).then(() => {
  preloadParts();
  startMainTrace();
});
