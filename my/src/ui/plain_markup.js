// plainMarkup tells whether the Markdown parser's HTML can be shown without sanitising. The
// parser escapes all text, so markup made only of these tags, with no attribute but a code
// block's language, a table cell's alignment or a list's start, can neither run nor load
// anything. Most blocks of a reply are of this kind, and sanitising was most of the cost of
// a block streamed in; links, images, raw HTML and anything else go through the sanitiser.
const PLAIN_TAG = /<\/?(?:p|h[1-6]|strong|em|del|code|pre|blockquote|ul|ol|li|table|thead|tbody|tr|th|td)>|<(?:hr|br)>|<ol start="\d+">|<code class="language-[\w+#.-]+">|<t[hd] align="(?:left|center|right)">/g;

export function plainMarkup(html) {
  return !String(html).replace(PLAIN_TAG, '').includes('<');
}
