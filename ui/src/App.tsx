import { useEffect, useState } from 'preact/hooks';
import { InlinePill } from './components/InlinePill';
import { Sidebar } from './components/Sidebar';
import { TitleBar, WordMark } from './components/TitleBar';
import { Toasts } from './components/Toasts';
import { isSimulated } from './native/bridge';
import { partNow } from './screens/load';
import { app } from './store/state';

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
  const DevPanel = dev ? partNow('dev') : undefined;
  const devPanel = DevPanel && <DevPanel onClose={() => setDev(false)} />;

  if (route === 'login' || !app.user.value) {
    const Login = partNow('login');
    return (
      <div class="app">
        <TitleBar compact />
        <main class="content login-content">{Login && <Login />}</main>
        <Toasts />
        {devPanel}
      </div>
    );
  }

  // Until its chunk is here (a click in the first moments after start) a screen's
  // place stays empty inside the layout, as the content area looks between screens.
  const Screen = partNow(route);
  const Library = app.modal.value === 'library' ? partNow('library') : undefined;
  return (
    <div class="app">
      <TitleBar />
      <div class="body">
        <Sidebar />
        <main class="content" data-screen={route} key={route}>
          {Screen && <Screen />}
        </main>
      </div>
      {Library && <Library />}
      <Toasts />
      {isSimulated() && <InlinePill />}
      {devPanel}
    </div>
  );
}
