// Placeholder entry of the app's script: shows that the page started. The client replaces it.
const root = document.getElementById('app');
if (root) root.textContent = window.__VANTLE_TOKEN__ && !String(window.__VANTLE_TOKEN__).includes('<!--') ? 'Vantle (local)' : 'Vantle';
