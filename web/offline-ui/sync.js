// Marks that the synchronisation script ran; the sync engine replaces this file.
(() => {
  "use strict";
  const root = typeof window !== "undefined" ? window : globalThis;
  root.__lvSyncLoaded = (root.__lvSyncLoaded || 0) + 1;
})();
