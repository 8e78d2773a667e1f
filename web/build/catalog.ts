// Build-time data taken from the product's own sources, so that the UI never carries a second
// copy that could drift: the default HTTP rules pack (the engines' and the service's text) and the
// default endpoints of the built-in decoy catalog.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parse } from 'yaml';

export function sourceRoot(): string {
  return process.env.VS_SOURCE_DIR ?? fileURLToPath(new URL('../..', import.meta.url));
}

export function defaultRulesPack(root: string): string {
  const text = readFileSync(resolve(root, 'engine/httpconfig/default_pack.cpp'), 'utf8');
  const start = text.indexOf('R"yaml(');
  const end = text.indexOf(')yaml"', start);
  if (start < 0 || end < 0) throw new Error('default HTTP rules pack not found in default_pack.cpp');
  return text.slice(start + 'R"yaml('.length, end);
}

export interface CatalogEndpoint {
  transport: string;
  port: number;
}

export function catalogEndpoints(root: string): Record<string, CatalogEndpoint[]> {
  const doc = parse(readFileSync(resolve(root, 'internal/core/config/data/modules.yaml'), 'utf8'));
  if (!Array.isArray(doc)) throw new Error('modules.yaml is not a list');
  const out: Record<string, CatalogEndpoint[]> = {};
  for (const m of doc) {
    out[String(m.id)] = (m.endpoints ?? []).map((e: CatalogEndpoint) => ({ transport: String(e.transport), port: Number(e.port) }));
  }
  return out;
}
