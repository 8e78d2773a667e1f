import { useState } from 'preact/hooks';
import { call, errorText } from '../api';
import { uuid } from '../format';
import type { LogPreview } from '../types';
import { Button, Dialog, ErrorText, Field, Spinner, Switch } from '../ui';

export function BugReportDialog({ onClose }: { onClose: () => void }) {
  const [message, setMessage] = useState('');
  const [includeLogs, setIncludeLogs] = useState(false);
  const [logs, setLogs] = useState<LogPreview | null>(null);
  const [logError, setLogError] = useState('');
  const [attempt, setAttempt] = useState<{ id: string; createdAt: string; key: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [receipt, setReceipt] = useState('');

  const loadLogs = async () => {
    setLogError('');
    try {
      setLogs(await call<LogPreview>('/api/support/logs'));
    } catch (err) {
      setLogError(errorText(err));
    }
  };
  const toggleLogs = (v: boolean) => {
    setIncludeLogs(v);
    if (v && !logs) void loadLogs();
  };
  const send = async () => {
    const text = message.trim();
    const key = `${text}\u0000${includeLogs ? logs?.id ?? '' : ''}`;
    // The same report keeps its id and time across retries until its content changes.
    const a = attempt && attempt.key === key ? attempt : { id: uuid(), createdAt: new Date().toISOString(), key };
    setAttempt(a);
    setBusy(true);
    setError('');
    try {
      const r = await call<{ id: string; status: string }>('/api/support/report', {
        method: 'POST',
        body: { id: a.id, createdAt: a.createdAt, message: text, includeLogs, logSnapshotId: includeLogs ? logs?.id ?? '' : '' },
      });
      setReceipt(r.id);
    } catch (err) {
      const m = errorText(err);
      setError(m && m !== 'The request could not be completed.' ? m : 'Could not send your report. Try again.');
    } finally {
      setBusy(false);
    }
  };

  if (receipt) {
    return (
      <Dialog title="Report received" onClose={onClose} footer={<Button kind="primary" onClick={onClose}>Done</Button>}>
        <p>Thank you. The team can find your report under this reference.</p>
        <p>Report reference <span class="mono">{receipt}</span></p>
      </Dialog>
    );
  }
  return (
    <Dialog
      title="Report a bug"
      onClose={onClose}
      footer={<><Button kind="ghost" onClick={onClose}>Cancel</Button><Button kind="primary" busy={busy} disabled={!message.trim() || (includeLogs && !logs)} onClick={send}>Send report</Button></>}
    >
      <div class="stack">
        <Field label="What went wrong?" hint={`${message.length.toLocaleString('en-US')} / 5,000`}>
          {(id) => <textarea id={id} rows={5} maxLength={5000} value={message} onInput={(e) => setMessage(e.currentTarget.value)} />}
        </Field>
        <Switch label="Include debug logs" hint="Recent diagnostics entries: event codes and counts, no decoy evidence." checked={includeLogs} onChange={toggleLogs} />
        {includeLogs ? (
          logError ? <ErrorText text={logError} /> : !logs ? <Spinner /> : (
            <pre class="log-preview mono" tabIndex={0} aria-label="Debug logs to include">{logs.text || 'No log entries.'}</pre>
          )
        ) : null}
        <ErrorText text={error} />
      </div>
    </Dialog>
  );
}
