// Additions to the local mail double for the page frame's tests: the saved view outlives a
// reload of the page (kept in sessionStorage, as the store keeps it across page loads), and
// every saved view is recorded in order.
(() => {
  "use strict";
  const fake = window.__fake;
  const desk = window.__fakeDesk;
  if (!fake || !fake.methods || !desk) return;
  // The store keeps the account list with the settings; the channel double learns it only
  // from a cycle, which detail windows never run.
  const db = fake.db;
  if (db && db.settings && Array.isArray(db.settings.accounts) && !(db.accounts && db.accounts.length)) {
    db.accounts = db.settings.accounts;
  }
  const KEY = "lorivan-test-view";
  const kept = sessionStorage.getItem(KEY);
  if (kept !== null) desk.view = JSON.parse(kept);
  desk.savedViews = [];
  fake.methods.view = (args) => {
    fake.needProfile(args);
    if (args.view !== undefined) {
      desk.view = JSON.parse(JSON.stringify(args.view));
      desk.savedViews.push(desk.view);
      sessionStorage.setItem(KEY, JSON.stringify(desk.view));
      return null;
    }
    return desk.view;
  };
})();
