export const EXCERPT_LENGTH = 60;

/** Plain-text excerpt of a notice body: tags and blank runs folded away, cut at 60 characters. */
export function noticeExcerpt(html: string, length = EXCERPT_LENGTH): string {
  const plain = html
    .replace(/<(style|script)\b[^>]*>[\s\S]*?<\/\1\s*>/gi, '')
    .replace(/<[^>]*>/g, ' ')
    .replace(/&nbsp;/gi, ' ')
    .replace(/\s+/g, ' ')
    .trim();
  // Cut by code points, so an emoji is never split in half.
  const chars = Array.from(plain);
  return chars.length > length ? `${chars.slice(0, length).join('')}…` : plain;
}
