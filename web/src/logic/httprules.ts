// The counts of an HTTP rules text, or null when the text is not a usable rules pack.
import { parseAllDocuments, visit } from 'yaml';
import { utf8Length } from '../format';

export const MAX_RULES_BYTES = 24_576;

export interface RulesSummary {
  routes: number;
  devices: string[];
  detections: number;
}

export function summarizeRules(text: string): RulesSummary | null {
  if (text === '' || utf8Length(text) > MAX_RULES_BYTES) return null;
  const docs = parseAllDocuments(text, { version: '1.2' });
  if (!Array.isArray(docs) || docs.length !== 1) return null;
  const doc = docs[0];
  if (doc.errors.length > 0) return null;
  let aliases = false;
  visit(doc, {
    Alias() {
      aliases = true;
      return visit.BREAK;
    },
  });
  if (aliases) return null;
  let value: unknown;
  try {
    value = doc.toJS({ maxAliasCount: 0 });
  } catch {
    return null;
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const pack = value as { version?: unknown; routes?: unknown; detections?: unknown };
  if (pack.version !== 1 || !Array.isArray(pack.routes) || pack.routes.length === 0 || pack.routes.length > 64) return null;
  const devices: string[] = [];
  for (const r of pack.routes) {
    if (!r || typeof r !== 'object') return null;
    const d = (r as { device?: unknown }).device;
    if (typeof d !== 'string') return null;
    if (d !== '' && !devices.includes(d)) devices.push(d);
  }
  let detections = 0;
  if (pack.detections !== undefined && pack.detections !== null) {
    if (!Array.isArray(pack.detections) || pack.detections.length > 16) return null;
    detections = pack.detections.length;
  }
  return { routes: pack.routes.length, devices, detections };
}
