((launch) => {
  // Startup gate of the online mail page: holds the sync script back while the store reports
  // its data disk unreachable, so that a missing disk is never taken for an empty store.
  // While waiting it stands in as window.Vantorelle.offline.
  "use strict";
  const channel = window.VantorelleLorivanOffline;
  if (!channel || window.top !== window) {
    launch();
    return;
  }
  const root = (window.Vantorelle = window.Vantorelle || {});
  if (root.offline) return;

  const doc = document;
  const PROBE_TIMEOUT_MS = 10000;
  const PROBE_AGAIN_MS = 2000;
  let stopped = false;
  let released = false;
  let seenMissing = false;
  let timer = 0;
  let probeId = null;
  let previous = null;
  const waiters = [];

  const missingState = () => ({ status: "location", enabled: false, ready: false });

  function release() {
    released = true;
    while (waiters.length) waiters.shift()();
  }

  const waiting = {
    version: 1,
    getState() {
      const ready = released ? Promise.resolve() : new Promise((resolve) => waiters.push(resolve));
      return ready.then(() => {
        const current = window.Vantorelle && window.Vantorelle.offline;
        if (current && current !== waiting && typeof current.getState === "function") return current.getState();
        return missingState();
      });
    },
    sync() {
      return Promise.resolve({ status: "deferred" });
    },
  };
  root.offline = waiting;

  const stillOurs = () => document === doc && window.VantorelleLorivanOffline === channel;

  function stop() {
    if (stopped) return;
    stopped = true;
    clearTimeout(timer);
    if (channel.onmessage === answer) channel.onmessage = previous;
    if (window.Vantorelle && window.Vantorelle.offline === waiting) delete window.Vantorelle.offline;
    release();
  }

  function answer(event) {
    let reply;
    try {
      reply = JSON.parse(event && event.data);
    } catch {
      return;
    }
    if (!reply || typeof reply !== "object" || probeId === null || reply.id !== probeId) return;
    probeId = null;
    clearTimeout(timer);
    if (stopped) return;
    if (reply.ok === false && reply.code === "location") {
      if (!seenMissing) {
        seenMissing = true;
        release();
        window.dispatchEvent(new CustomEvent("vantorelle:offline-state", { detail: missingState() }));
      }
      timer = setTimeout(probe, PROBE_AGAIN_MS);
      return;
    }
    const mayRun = stillOurs();
    stop();
    if (mayRun && !(window.Vantorelle && window.Vantorelle.offline)) launch();
  }

  function probe() {
    if (stopped) return;
    if (!stillOurs() || !(window.Vantorelle && window.Vantorelle.offline === waiting)) {
      stop();
      return;
    }
    if (channel.onmessage !== answer) {
      previous = channel.onmessage;
      channel.onmessage = answer;
    }
    probeId = crypto.randomUUID();
    clearTimeout(timer);
    timer = setTimeout(probe, PROBE_TIMEOUT_MS);
    try {
      channel.postMessage(JSON.stringify({ v: 1, id: probeId, method: "capabilities", args: {} }));
    } catch {
      // the host refused this once; the time-out above probes again
    }
  }

  window.addEventListener("pagehide", (event) => {
    if (!event.persisted) stop();
  });
  probe();
})
