// The session's project as the files panel reads it: its folders and files, the signed
// address of its pages, the uncommitted diff, the commit log and the Markdown documents.
// Each gives the value shown or {error} (data/replies.js).
import { folderOf, pageLinkOf, fileOf, diffOf, commitLogOf, docsOf } from '../data/replies.js';

export class ProjectFiles {
  constructor({ api, win, bridge }) {
    Object.assign(this, { api, win, bridge });
  }

  list(session, path) { return this.api.files(session.project, path, session.agentId).then(folderOf); }

  pageLink(session) { return this.api.fileView(session.id, session.agentId).then(pageLinkOf); }

  read(session, path, { image = false } = {}) { return this.api.fileContent(session.project, path, session.agentId).then((r) => fileOf(r, { image })); }

  diff(session) { return this.api.diff(session.id, session.agentId).then(diffOf); }

  log(session) { return this.api.log(session.id, session.agentId).then(commitLogOf); }

  docs(session) { return this.api.docs(session.id, session.agentId).then(docsOf); }

  // openLink opens an address outside the app: the host app's browser, else a new tab.
  openLink(url) {
    if (this.bridge) this.bridge.request('openExternal', { url }).catch(() => this.win.open(url, '_blank', 'noopener'));
    else this.win.open(url, '_blank', 'noopener');
  }
}
