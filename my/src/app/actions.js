// What each component may call, and nothing more: a component is given its own set and the
// data it shows. Each calls the store's method by name, so it is the method of the moment.
export function actionsFor(page) {
  const { sessions, navigation, conversations, drafts, files, info, usage, push, account, share, transcription, toasts } = page;
  const toast = (text, kind) => toasts.toast(text, kind);
  return Object.freeze({
    sessionList: Object.freeze({ open: (id) => sessions.open(id) }),
    sheets: Object.freeze({ show: (name) => navigation.showSheet(name), close: () => navigation.closeSheet() }),
    conversation: Object.freeze({
      close: () => sessions.close(),
      loadOlder: (id) => conversations.loadOlder(id),
      messageCtx: (id, agentId) => conversations.messageCtx(id, agentId),
    }),
    prompt: Object.freeze({
      answer: (id, body) => sessions.answer(id, body),
      dismissPlan: (id) => sessions.dismissPlan(id),
      showPlan: (id) => sessions.showPlan(id),
    }),
    composer: Object.freeze({
      send: (id, text, attachments) => page.send(id, text, attachments),
      stop: (id) => sessions.stop(id),
      loadDraft: (id) => drafts.load(id),
      saveDraft: (id, text, files) => drafts.save(id, text, files),
      clearDraft: (id, files) => drafts.clear(id, files),
      clearShared: () => share.clear(),
      transcribe: (blob) => transcription.transcribe(blob),
      toast,
    }),
    newSession: Object.freeze({
      projects: () => sessions.projects(),
      resumable: (project, backend) => sessions.resumable(project, backend),
      wantModels: (backend) => info.wantModels(backend),
      create: (form) => sessions.create(form),
      open: (id) => sessions.open(id),
    }),
    sessionSettings: Object.freeze({
      update: (id, fields) => sessions.update(id, fields),
      stop: (id) => sessions.stop(id),
      remove: (id) => sessions.remove(id),
    }),
    settings: Object.freeze({
      setPush: (on) => push.set(on),
      logout: () => account.logout(),
      usage: () => usage.report(),
    }),
    files: Object.freeze({
      list: (session, path) => files.list(session, path),
      pageLink: (session) => files.pageLink(session),
      read: (session, path, opts) => files.read(session, path, opts),
      diff: (session) => files.diff(session),
      log: (session) => files.log(session),
      docs: (session) => files.docs(session),
      openLink: (url) => files.openLink(url),
      messageCtx: (id, agentId) => conversations.messageCtx(id, agentId),
    }),
  });
}
