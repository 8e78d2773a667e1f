import { render } from 'preact';
import { setPendingLaunch } from './api';
import { App } from './app';
import { parseLaunch } from './routes';
import './styles.css';

// The launch token never stays in the address bar: it is kept for the first session call and the
// fragment is replaced at once.
const launch = parseLaunch(location.hash);
if (launch) {
  if (launch.token) setPendingLaunch(launch.token);
  history.replaceState(null, '', location.pathname + location.search + launch.replacement);
}

render(<App />, document.getElementById('root') as HTMLElement);
