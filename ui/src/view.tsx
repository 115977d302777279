import { render } from 'preact';
import { App } from './App';

/** Draws the window; until then the word mark of index.html shows, as App's own splash would. */
export function mountApp(): void {
  render(<App />, document.getElementById('app')!);
}
