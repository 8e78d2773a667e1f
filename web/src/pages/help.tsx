import { call } from '../api';
import { useAction, useApp } from '../app-context';
import { Icon } from '../icons';
import { parseTime } from '../format';
import type { Incident } from '../types';
import { Button, Dialog } from '../ui';

const GUIDES = [
  { icon: 'power', title: 'Keep the service running', text: 'Decoys only watch while the monitoring service runs. Turn on automatic startup in Settings → Background services so it starts when you sign in.' },
  { icon: 'alert', title: 'Review incidents', text: 'Nothing legitimate connects to a decoy. Open each alert, read its activity timeline and guidance, then acknowledge or resolve it.' },
  { icon: 'network', title: 'Monitoring scope', text: 'Decoys listen only on your approved home network and pause on other networks, so moving this computer never exposes it elsewhere.' },
];

export function HelpDialog({ onClose }: { onClose: () => void }) {
  const app = useApp();
  const [busy, run] = useAction();
  const sample = async () => {
    if (!(await run('sample', () => call('/test-incident', { method: 'POST', body: {} }), 'Sample incident created'))) return;
    onClose();
    app.go({ page: 'Alerts' });
    // The sample is recorded a moment later; then it opens, whatever the alert threshold.
    setTimeout(async () => {
      await app.refresh();
      try {
        const latest = (await call<Incident[]>('/incidents?limit=10')).filter((i) => i.synthetic).sort((a, b) => parseTime(b.lastSeen) - parseTime(a.lastSeen))[0];
        if (latest) app.go({ page: 'Alerts', incident: latest.id });
      } catch {
        // The list shows the sample once the next refresh brings it.
      }
    }, 300);
  };
  return (
    <Dialog title="Help & test incident" onClose={onClose} footer={<><Button kind="ghost" onClick={onClose}>Close</Button><Button kind="primary" icon="play" busy={busy === 'sample'} onClick={sample}>Explore a sample incident</Button></>}>
      <ul class="guides">
        {GUIDES.map((g) => (
          <li>
            <span class="guide-icon"><Icon name={g.icon} /></span>
            <div><h3>{g.title}</h3><p>{g.text}</p></div>
          </li>
        ))}
      </ul>
    </Dialog>
  );
}
