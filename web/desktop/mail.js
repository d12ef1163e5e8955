// Shows that the local mail page has loaded; the mail interface itself replaces this file.
(() => {
  "use strict";
  const status = document.getElementById("lv-status");
  if (status) status.textContent = "Místní pošta se načítá…";
  document.documentElement.dataset.lvBundle = "loaded";
})();
