import { lazy, Suspense } from 'preact/compat';
import { useEffect, useState } from 'preact/hooks';
import { InlinePill } from './components/InlinePill';
import { Library } from './components/Library';
import { Sidebar } from './components/Sidebar';
import { TitleBar, WordMark } from './components/TitleBar';
import { Toasts } from './components/Toasts';
import { isSimulated } from './native/bridge';
import { Login } from './screens/Login';
import { MainScreen } from './screens/Boost';
import { FriendsScreen } from './screens/Friends';
import { HistoryScreen } from './screens/History';
import { OptimizeScreen } from './screens/Optimize';
import { ServersScreen } from './screens/Servers';
import { Settings } from './screens/Settings';
import { app } from './store/state';
import type { Route } from './store/types';

const DevPanel = lazy(() => import('./sim/DevPanel').then((m) => ({ default: m.DevPanel })));

const SCREENS: Record<Exclude<Route, 'login'>, () => preact.JSX.Element> = {
  main: MainScreen,
  servers: ServersScreen,
  friends: FriendsScreen,
  optimize: OptimizeScreen,
  history: HistoryScreen,
  settings: Settings,
};

function devAllowed(): boolean {
  return isSimulated() || location.hostname === 'localhost';
}

export function App() {
  const [dev, setDev] = useState(false);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey && e.shiftKey && e.code === 'KeyD' && devAllowed()) {
        e.preventDefault();
        setDev((v) => !v);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  if (!app.ready.value) {
    return (
      <div class="splash">
        <WordMark large />
      </div>
    );
  }

  const route = app.route.value;
  const devPanel = dev && (
    <Suspense fallback={null}>
      <DevPanel onClose={() => setDev(false)} />
    </Suspense>
  );

  if (route === 'login' || !app.user.value) {
    return (
      <div class="app">
        <TitleBar compact />
        <main class="content login-content">
          <Login />
        </main>
        <Toasts />
        {devPanel}
      </div>
    );
  }

  const Screen = SCREENS[route];
  return (
    <div class="app">
      <TitleBar />
      <div class="body">
        <Sidebar />
        <main class="content" data-screen={route} key={route}>
          <Screen />
        </main>
      </div>
      {app.modal.value === 'library' && <Library />}
      <Toasts />
      {isSimulated() && <InlinePill />}
      {devPanel}
    </div>
  );
}
