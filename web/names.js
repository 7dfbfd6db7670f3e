// Telling people apart without DOM: the look-alike form of a name, and the
// names online that differ from another only by look-alike letters.

// Letters that look like Latin ones in common fonts: Cyrillic and Greek
// twins, digits and signs that pass for letters.
const TWINS = {
  а: 'a', в: 'b', е: 'e', ё: 'e', з: '3', к: 'k', м: 'm', н: 'h', о: 'o', п: 'n', р: 'p', с: 'c', т: 't', у: 'y', х: 'x',
  ь: 'b', і: 'i', ї: 'i', ј: 'j', ѕ: 's', ԁ: 'd', ԛ: 'q', ԝ: 'w', ӏ: 'l', һ: 'h', ɡ: 'g', ı: 'i',
  α: 'a', β: 'b', ε: 'e', η: 'n', ι: 'i', κ: 'k', ν: 'v', ο: 'o', ρ: 'p', τ: 't', υ: 'u', χ: 'x', ω: 'w', μ: 'u',
  0: 'o', 1: 'l', '|': 'l', '!': 'l', $: 's', 5: 's', '@': 'a',
};
// Upper-case forms that differ from their lower case: Cyrillic В, Н and М
// look like Latin B, H and M, while в, н and м do not look like b, h, m.
const UPPER_TWINS = { В: 'b', Н: 'h', М: 'm', Т: 't', К: 'k', I: 'l', Ι: 'l', І: 'l', Ӏ: 'l' };
// Pairs of letters that pass for one.
const PAIRS = [
  [/rn/g, 'm'],
  [/vv/g, 'w'],
  [/cl/g, 'd'],
];
const INVISIBLE = /[\p{Cf}\p{Mn}\s_.\-]/gu;

/**
 * The look-alike form of a name: two names with the same form can be told
 * apart only by looking closely.
 * @param {string} name
 */
export function skeleton(name) {
  let out = '';
  for (const c of String(name || '').normalize('NFKC')) {
    if (UPPER_TWINS[c]) {
      out += UPPER_TWINS[c];
      continue;
    }
    const lower = c.toLowerCase();
    out += TWINS[lower] ?? lower;
  }
  out = out.normalize('NFKD').replace(INVISIBLE, '');
  for (const [re, to] of PAIRS) out = out.replace(re, to);
  return out;
}

/**
 * For each person whose name differs from another person's only by
 * look-alike letters, the names it can be taken for.
 * @param {Array<{uid: string, name: string}>} people
 * @returns {Map<string, string[]>} by user id
 */
export function lookAlikes(people) {
  const byForm = new Map();
  for (const p of people) {
    const form = skeleton(p.name);
    if (!form) continue;
    if (!byForm.has(form)) byForm.set(form, []);
    byForm.get(form).push(p);
  }
  const out = new Map();
  for (const group of byForm.values()) {
    for (const p of group) {
      const others = group.filter((o) => o.uid !== p.uid && o.name !== p.name).map((o) => o.name);
      if (others.length) out.set(p.uid, [...new Set(others)]);
    }
  }
  return out;
}
