// In-page double of the store's editor methods: work, workList, discardWork, forwardPart and
// save, on top of fake-store.js (blobs) and fake-desk.js (messages, drafts). Loaded through
// the `init` option of openMailPage. Config `window.__fakeConfig.editor`:
//   { work: { account: [work copies] }, workDelay: ms each `work` call takes,
//     parts: { "account/message/attachment": { name, bytes, sha256 } } (stored files) }
// Tests read `window.__fakeEditor`: copies (work id -> {account, draft}), saved (save args),
// discarded, the highest number of `work` calls running at once, and `workCalls`.
(() => {
  "use strict";
  const fake = window.__fake;
  if (!fake || !fake.methods) return;
  const config = (window.__fakeConfig && window.__fakeConfig.editor) || {};
  const state = {
    copies: {},
    saved: [],
    discarded: [],
    forwarded: [],
    running: 0,
    maxRunning: 0,
    workCalls: [],
    workDelay: config.workDelay || 0,
    parts: JSON.parse(JSON.stringify(config.parts || {})),
  };
  for (const [account, list] of Object.entries(config.work || {})) {
    for (const copy of list) state.copies[copy.work_id] = { account, draft: JSON.parse(JSON.stringify(copy)), at: Date.now() };
  }
  window.__fakeEditor = state;
  const { methods, needProfile, StoreError } = fake;
  // A returning user: the store already holds the account list of earlier cycles, so the
  // page's first data update sees the accounts (and start-up can reopen a work copy).
  if (!fake.db.accounts.length && fake.db.settings && Array.isArray(fake.db.settings.accounts)) fake.db.accounts = fake.db.settings.accounts.slice();

  methods.work = async (args) => {
    needProfile(args);
    state.running += 1;
    state.maxRunning = Math.max(state.maxRunning, state.running);
    state.workCalls.push({ at: performance.now(), work_id: args.work_id, text: args.draft && args.draft.text });
    try {
      if (state.workDelay) await new Promise((resolve) => setTimeout(resolve, state.workDelay));
      if (!args.draft || args.draft.account_id !== args.account) throw new StoreError("invalid_argument");
      const draft = JSON.parse(JSON.stringify(args.draft));
      delete draft.work_id;
      state.copies[args.work_id] = { account: args.account, draft, at: Date.now() };
      return null;
    } finally {
      state.running -= 1;
    }
  };
  methods.workList = (args) => {
    needProfile(args);
    return Object.entries(state.copies)
      .filter(([, copy]) => copy.account === args.account)
      .sort((a, b) => b[1].at - a[1].at)
      .map(([workId, copy]) => ({ ...copy.draft, work_id: workId, account_id: copy.account, kind: copy.draft.kind || "new" }));
  };
  methods.discardWork = (args) => {
    needProfile(args);
    state.discarded.push({ account: args.account, work_id: args.work_id });
    delete state.copies[args.work_id];
    return null;
  };
  methods.forwardPart = (args) => {
    needProfile(args);
    const part = state.parts[`${args.account}/${args.message_id}/${args.attachment_id}`];
    if (!part) throw new StoreError("missing");
    const copy = state.copies[args.work_id];
    if (!copy) throw new StoreError("missing");
    state.forwarded.push(args);
    copy.draft.files = copy.draft.files || [];
    if (!copy.draft.files.some((f) => f.sha256 === part.sha256 && f.name === part.name)) copy.draft.files.push({ ...part });
    return { ...part };
  };
  methods.save = (args) => {
    needProfile(args);
    state.saved.push(JSON.parse(JSON.stringify(args)));
    if (args.work_id) delete state.copies[args.work_id];
    return null;
  };
})();
