// What the first-scan card shows of the onboarding status, whose job is the scan detail of the
// first-run scan: the job with the hosts it found.
import type { OnboardingStatus, ScanJob } from '../types';

export const WAITING = ['pending', 'running', 'interrupted'];

// A running job's progress line: finding hosts, then probing their ports.
export function scanPhaseLabel(job: ScanJob): string {
  return job.request.mode !== 'ports' || job.phase === 'Identifying devices' ? 'Checking devices' : 'Scanning services';
}

export interface FirstScanView {
  title: string;
  // The running job's progress, absent before the job's first save.
  progress?: { value: number; max: number; label: string };
  devices: number;
  ports: number;
}

// Null when the card has nothing to show.
export function firstScanView(st: OnboardingStatus): FirstScanView | null {
  if (!WAITING.includes(st.state) && !(st.state === 'completed' && !st.viewed)) return null;
  const job = st.job?.job;
  const devices = job?.reachable ?? 0;
  const ports = job?.openPorts ?? 0;
  let title = 'Discover the devices on your network';
  if (st.state === 'running') title = 'Discovering your devices';
  else if (st.state === 'interrupted') title = 'Your first scan stopped';
  else if (st.state === 'completed') title = devices === 0 ? 'No devices responded this time' : 'Your first network view is ready';
  const progress = st.state === 'running' && job ? { value: job.completed, max: job.total, label: scanPhaseLabel(job) } : undefined;
  return { title, progress, devices, ports };
}
