// The HTTP-rules editor of a decoy, loaded on first use with its YAML parser.
import builtinPack from 'virtual:default-http-rules';
import { summarizeRules } from '../logic/httprules';
import { Badge, Button } from '../ui';

export interface HttpRulesEditorProps {
  defaults: string;
  override?: string;
  disabled: boolean;
  onChange: (text: string | undefined) => void;
}

export function HttpRulesEditor({ defaults, override, disabled, onChange }: HttpRulesEditorProps) {
  const base = defaults || builtinPack;
  const text = override ?? base;
  const summary = summarizeRules(text);
  const custom = override !== undefined;
  return (
    <div class="stack http-rules">
      <div class="rules-head">
        <h3>HTTP coverage</h3>
        <Badge tone={custom ? 'warn' : 'muted'}>{custom ? 'Custom YAML active' : 'Module defaults'}</Badge>
      </div>
      <p class="hint">Rules match request paths, headers and other inputs to choose a simulated response. The first matching rule wins. Counts describe this module’s configured rules, not other modules sharing its port.</p>
      {summary ? (
        <>
          <div class="rule-counts">
            <div><span class="num">{summary.routes}</span><span>Response rules</span></div>
            <div><span class="num">{summary.devices.length}</span><span>Device profiles</span></div>
            <div><span class="num">{summary.detections}</span><span>Detection rules</span></div>
          </div>
          <div>
            <h4>Covered device profiles</h4>
            <ul class="tag-list">{summary.devices.map((d) => <li class="tag">{d}</li>)}</ul>
          </div>
        </>
      ) : (
        <p class="form-error" role="alert">Rule summary unavailable. Review the YAML before saving.</p>
      )}
      <p class="hint">Built-in attack detection remains active.</p>
      <section class="rules-yaml">
        <div class="rules-head">
          <h3>YAML overrides</h3>
          <Badge tone={custom ? 'info' : 'muted'}>{custom ? 'Active' : 'Advanced'}</Badge>
        </div>
        <p class="hint">Customize request matches and simulated responses. Changes are validated when you save the decoy.</p>
        <label for="http-rules-text">Custom HTTP rules</label>
        <textarea id="http-rules-text" class="mono code" rows={16} wrap="off" spellcheck={false} disabled={disabled} value={text} onInput={(e) => onChange(e.currentTarget.value)} />
        <p class="hint">Up to 64 response rules and 16 detection rules, within 24 KiB. RE2 patterns only. No scripts, outbound requests or host file access.</p>
        <Button small disabled={disabled || !custom} onClick={() => onChange(undefined)}>Restore module defaults</Button>
      </section>
    </div>
  );
}
