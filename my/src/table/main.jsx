// Placeholder entry of the CSV and TSV viewer. The client replaces it.
window.VantleTable = { render() {} };
