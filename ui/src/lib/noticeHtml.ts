import DOMPurify from 'dompurify';

// Notice bodies are HTML written on the service and shown inside the program.
// The first pass strips the obvious dangers with plain text rules; the second
// hands the result to DOMPurify, which parses it as the browser would and so
// also catches what text rules cannot see (entity-encoded schemes, SVG and
// MathML handlers, mutation tricks).

const DANGEROUS_ELEMENTS = ['script', 'style', 'iframe', 'object', 'embed', 'form'];

function stripElements(html: string): string {
  let out = html;
  for (const tag of DANGEROUS_ELEMENTS) {
    out = out
      .replace(new RegExp(`<${tag}\\b[^>]*>[\\s\\S]*?<\\/${tag}\\s*>`, 'gi'), '')
      .replace(new RegExp(`<${tag}\\b[^>]*\\/?>`, 'gi'), '');
  }
  return out;
}

const EVENT_ATTRIBUTE = /\son\w+\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+)/gi;
const URL_ATTRIBUTE = /(\b(?:href|src)\s*=\s*)(?:"([^"]*)"|'([^']*)'|([^\s>]+))/gi;
const SCRIPT_SCHEME = /^(?:javascript|data|vbscript):/i;

function neuterUrls(html: string): string {
  return html.replace(URL_ATTRIBUTE, (whole, prefix: string, dq?: string, sq?: string, bare?: string) => {
    const value = dq ?? sq ?? bare ?? '';
    if (!SCRIPT_SCHEME.test(value.trim())) return whole;
    return sq !== undefined ? `${prefix}'#'` : `${prefix}"#"`;
  });
}

// DOMPurify parses in a document that inherits the page's security policy, so
// a <base>, a <meta> or a style attribute would be reported as a violation
// while parsing, before DOMPurify gets to drop it. They go first.
const POLICY_NOISE_ELEMENT = /<(?:base|meta|link)\b[^>]*>/gi;
const STYLE_ATTRIBUTE = /([\s/])style\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+)/gi;

/** The text rules alone; exported for their own tests. */
export function applyTextRules(html: string): string {
  const stripped = stripElements(html)
    .replace(EVENT_ATTRIBUTE, '')
    .replace(POLICY_NOISE_ELEMENT, '')
    .replace(STYLE_ATTRIBUTE, (_whole, lead: string) => (lead === '/' ? ' ' : ''));
  return neuterUrls(stripped);
}

const PURIFY_CONFIG = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: [
    'style', 'form', 'input', 'button', 'textarea', 'select', 'option', 'optgroup', 'datalist', 'fieldset',
    'output', 'dialog', 'template', 'slot', 'audio', 'video', 'source', 'track', 'canvas', 'map', 'area',
  ],
  // Inline styles break the page's style policy; the others send the browser somewhere.
  FORBID_ATTR: ['style', 'target', 'action', 'formaction', 'srcset', 'ping', 'background', 'poster'],
  ALLOW_DATA_ATTR: false,
};

// Addresses may only be http(s) or mailto; a bare "#" is what the text rules leave behind.
const URL_ATTRIBUTES = new Set(['href', 'src', 'cite', 'longdesc', 'usemap', 'xlink:href']);
const ALLOWED_URL = /^(?:(?:https?|mailto):|#$)/i;

DOMPurify.addHook('uponSanitizeAttribute', (_node, data) => {
  if (URL_ATTRIBUTES.has(data.attrName) && !ALLOWED_URL.test(data.attrValue)) data.keepAttr = false;
});

/** Notice HTML made safe to insert into the page. */
export function sanitizeNoticeHtml(html: string): string {
  // Without a working DOM DOMPurify returns its input untouched: show nothing instead.
  if (!DOMPurify.isSupported) return '';
  return DOMPurify.sanitize(applyTextRules(html), PURIFY_CONFIG);
}
