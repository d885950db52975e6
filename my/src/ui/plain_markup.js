// plainMarkup tells whether the Markdown parser's HTML can be shown without sanitising. The
// parser escapes all text, so markup made only of these tags, with no attribute but a code
// block's language, a table cell's alignment or a list's start, can neither run nor load
// anything. Most blocks of a reply are of this kind, and sanitising was most of the cost of
// a block streamed in; links, images, raw HTML and anything else go through the sanitiser.
const PLAIN_TAG = /<\/?(?:p|h[1-6]|strong|em|del|code|pre|blockquote|ul|ol|li|table|thead|tbody|tr|th|td)>|<(?:hr|br)>|<ol start="\d+">|<code class="language-[\w+#.-]+">|<t[hd] align="(?:left|center|right)">/g;

export function plainMarkup(html) {
  return !String(html).replace(PLAIN_TAG, '').includes('<');
}

// plainParagraphHTML gives the parser's very HTML for a block that can only be one plain
// paragraph (lines that start with a letter and hold only letters, digits, spaces and
// sentence punctuation, nothing the parser would make a list, heading, break, link or
// emphasis of), else null. Most blocks of prose are such; at a phone's speed the parser
// costs over a millisecond a block, which a streamed reply pays at every new block.
const PLAIN_LINE = /^\p{L}[\p{L}\p{N} .,;:?!'"()/-]*$/u;
const QUOTES = { '"': '&quot;', "'": '&#39;' };

// plainParagraph tells whether text is such a block.
export function plainParagraph(text) {
  const t = String(text ?? '');
  if (t.length > 4000 || t.includes('://') || /www\./i.test(t) || / $/m.test(t)) return false;
  return t.split('\n').every((l) => PLAIN_LINE.test(l));
}

export function plainParagraphHTML(text) {
  return plainParagraph(text) ? `<p>${String(text).replace(/["']/g, (c) => QUOTES[c])}</p>\n` : null;
}
