// The shapes of JSON replies: what the real service and dashboard sent during a walk, merged per
// route, and the check of another reply (the stand-in dashboard's) against them. A shape is the
// set of JSON types seen at a place; for objects, the members seen and how often; for arrays,
// the shape of their items.

function kind(v) {
  return v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v;
}

// An empty value: a member the real side sends even so is one it always writes, whereas a member
// seen only with content may be one it leaves out when empty.
function empty(v) {
  if (v === null || v === '' || v === 0 || v === false) return true;
  if (Array.isArray(v)) return v.length === 0;
  if (typeof v === 'object') return Object.keys(v).length === 0;
  return typeof v === 'string' && /^0001-01-01T00:00:00(\.0+)?Z$/.test(v);
}

export function newShape() {
  return { types: new Set(), objects: 0, keys: new Map(), items: null, values: null };
}

// Objects whose members are data (a count per risk level, files by name) rather than fields.
const MAPS = [/\.riskCounts$/, /\.files$/, /\.persona$/];

export function addSample(shape, value, path = '$') {
  const k = kind(value);
  shape.types.add(k);
  if (k === 'object') {
    shape.objects++;
    if (MAPS.some((m) => m.test(path))) {
      for (const v of Object.values(value)) addSample((shape.values ??= newShape()), v, path + '.*');
      return shape;
    }
    for (const [key, v] of Object.entries(value)) {
      let member = shape.keys.get(key);
      if (!member) shape.keys.set(key, (member = { count: 0, empty: false, shape: newShape() }));
      member.count++;
      member.empty ||= empty(v);
      addSample(member.shape, v, `${path}.${key}`);
    }
  } else if (k === 'array') {
    for (const item of value) addSample((shape.items ??= newShape()), item, path + '[]');
  }
  return shape;
}

// Where value departs from the shape: a type the real side never sent, a member it never sent,
// a member it always writes (present every time, empty at least once) that value lacks. Places
// the real side only ever left empty are not judged below that point. `unseen` names members that the real side sends in situations the walk
// does not bring about, with the reason.
export function compareShape(shape, value, path = '$', unseen = {}, out = []) {
  const k = kind(value);
  if (!shape.types.has(k)) {
    out.push(`${path}: the stand-in sends ${k}, the real side ${[...shape.types].join(' or ')}`);
    return out;
  }
  if (k === 'object') {
    if (MAPS.some((m) => m.test(path))) {
      if (shape.values) for (const [key, v] of Object.entries(value)) compareShape(shape.values, v, `${path}.${key}`, unseen, out);
      return out;
    }
    const general = path.replace(/\[\d+\]/g, '[]');
    for (const [key, v] of Object.entries(value)) {
      const member = shape.keys.get(key);
      if (member) compareShape(member.shape, v, `${path}.${key}`, unseen, out);
      else if (v !== undefined && !(`${general}.${key}` in unseen)) out.push(`${path}.${key}: the real side never sent it`);
    }
    for (const [key, member] of shape.keys) {
      if (member.count === shape.objects && member.empty && !(key in value)) out.push(`${path}.${key}: the real side always sends it, the stand-in does not`);
    }
  } else if (k === 'array' && shape.items) {
    value.forEach((item, i) => compareShape(shape.items, item, `${path}[${i}]`, unseen, out));
  }
  return out;
}

// A plain object for a file, to look at what the walk saw.
export function shapeToJSON(shape) {
  const out = { types: [...shape.types] };
  if (shape.keys.size) out.keys = Object.fromEntries([...shape.keys].map(([k, m]) => [k, { seen: `${m.count}/${shape.objects}${m.empty ? ', empty too' : ''}`, ...shapeToJSON(m.shape) }]));
  if (shape.items) out.items = shapeToJSON(shape.items);
  if (shape.values) out.values = shapeToJSON(shape.values);
  return out;
}
