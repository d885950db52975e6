// Placeholder entry of the message view. The client replaces it.
const root = document.getElementById('app');
if (root) root.textContent = '';
