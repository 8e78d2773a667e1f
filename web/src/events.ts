// The change-topic stream: every block that ends in a blank line and holds "data:" is one change.
import { sessionHeaders } from './api';

export const MAX_PENDING = 65_536;

export class BlockReader {
  private buffer = '';

  // Takes more text; returns the number of data blocks completed, or -1 when more than
  // MAX_PENDING characters arrived without a blank line.
  push(text: string): number {
    this.buffer += text.replace(/\r\n?/g, '\n');
    let changes = 0;
    for (;;) {
      const end = this.buffer.indexOf('\n\n');
      if (end < 0) break;
      const block = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(end + 2);
      if (block.split('\n').some((line) => line.startsWith('data:'))) changes++;
    }
    return this.buffer.length > MAX_PENDING ? -1 : changes;
  }
}

// Reads the stream until it ends, calling onChange for every data block; reconnects 3 s after an
// end or an error until stopped. onLost hears of a stream that ended or could not be reached, at
// once, since the dashboard itself may have gone. Returns the stop function.
export function followEvents(onChange: () => void, onLost: () => void = () => {}, retryMs = 3000): () => void {
  let stopped = false;
  let controller: AbortController | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const run = async () => {
    controller = new AbortController();
    try {
      const res = await fetch('/api/v1/events', {
        headers: { Accept: 'text/event-stream', ...sessionHeaders() },
        signal: controller.signal,
        credentials: 'same-origin',
        cache: 'no-store',
      });
      if (res.ok && res.body) {
        const reader = res.body.getReader();
        const decoder = new TextDecoder();
        const blocks = new BlockReader();
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          const n = blocks.push(decoder.decode(value, { stream: true }));
          if (n < 0) break;
          if (n > 0) onChange();
        }
        await reader.cancel().catch(() => undefined);
        if (!stopped) onLost();
      }
    } catch {
      // Reconnects below.
      if (!stopped) onLost();
    }
    controller?.abort();
    if (!stopped) timer = setTimeout(run, retryMs);
  };
  void run();
  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
    controller?.abort();
  };
}
