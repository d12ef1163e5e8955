((launch) => {
  // Request timing adapter: starts the sync script with a request function that measures each
  // call to the synchronisation endpoint and reports its step, status, duration and outcome to
  // the host as "SYNC_TIMING/" + JSON. Replies, failures and streams pass through unchanged.
  "use strict";
  const pageFetch = window.fetch;
  const PREFIX = "/ps/ajax-email-klient-lorivan?akce=offline_";
  const ACTIONS = new Set(["session", "info", "sync", "content", "status", "apply", "upload"]);
  const MAX_MS = 3600000;
  const now = () => (typeof performance !== "undefined" && performance.now ? performance.now() : Date.now());

  function send(report) {
    try {
      const channel = window.VantorelleLorivanOffline;
      if (channel) channel.postMessage("SYNC_TIMING/" + JSON.stringify(report));
    } catch {
      // a report that cannot be sent is dropped; the request itself is unaffected
    }
  }

  // One measurement; the first outcome wins.
  function meter(step, account) {
    const started = now();
    let http = 0;
    let done = false;
    return {
      status(value) { http = Number.isInteger(value) ? value : 0; },
      end(code) {
        if (done) return;
        done = true;
        const elapsed = Math.round(now() - started);
        send({
          step,
          account: typeof account === "string" && /^[A-Za-z0-9_-]{1,80}$/.test(account) ? account : "",
          http,
          ms: Math.min(MAX_MS, Math.max(1, Number.isFinite(elapsed) ? elapsed : 1)),
          code: typeof code === "string" && /^[a-z_]{1,48}$/.test(code) ? code : "unknown",
        });
      },
    };
  }

  function describe(action, body) {
    let step = action;
    let account = "";
    if (typeof body === "string") {
      let fields = null;
      try {
        fields = JSON.parse(body);
      } catch {
        fields = null;
      }
      if (fields && typeof fields === "object") {
        if (typeof fields.account_id === "string") account = fields.account_id;
        if (action === "content") {
          step = fields.draft_id != null ? "drafts" : fields.attachment_id != null ? "attachment" : "body";
        } else if (action === "sync" && fields.collection === "drafts") {
          step = "drafts";
        }
      }
    }
    return { step, account };
  }

  function watchJson(response, m) {
    const read = response.json;
    response.json = function json(...args) {
      return read.apply(response, args).then(
        (value) => {
          try {
            if (response.ok && value && value.ok === true) m.end("success");
            else if (value && typeof value.code === "string" && value.code) m.end(value.code);
            else m.end("http_error");
          } catch {
            m.end("unexpected_response");
          }
          return value;
        },
        (error) => {
          m.end("invalid_json");
          throw error;
        },
      );
    };
  }

  function watchStream(body, m) {
    const getReader = body.getReader;
    body.getReader = function wrappedGetReader(...args) {
      const reader = getReader.apply(body, args);
      const read = reader.read;
      const cancel = reader.cancel;
      reader.read = function wrappedRead(...readArgs) {
        return read.apply(reader, readArgs).then(
          (chunk) => {
            if (chunk && chunk.done) m.end("success");
            return chunk;
          },
          (error) => {
            m.end(error && error.name === "AbortError" ? "interrupted" : "network");
            throw error;
          },
        );
      };
      reader.cancel = function wrappedCancel(...cancelArgs) {
        m.end("interrupted");
        return cancel.apply(reader, cancelArgs);
      };
      return reader;
    };
  }

  function measuredFetch(input, init) {
    let action = null;
    if (typeof input === "string" && input.startsWith(PREFIX)) {
      const rest = input.slice(PREFIX.length);
      const method = init && typeof init.method === "string" ? init.method : "GET";
      if (ACTIONS.has(rest) && method === "POST") action = rest;
    }
    if (!action) return pageFetch.call(window, input, init);

    let m;
    try {
      const { step, account } = describe(action, init.body);
      m = meter(step, account);
    } catch {
      m = meter(action, "");
      m.end("unexpected_response");
    }
    let pending;
    try {
      pending = pageFetch.call(window, input, init);
    } catch (error) {
      m.end(error && error.name === "AbortError" ? "interrupted" : "network");
      throw error;
    }
    return Promise.resolve(pending).then(
      (response) => {
        try {
          m.status(response.status);
          const mime = (response.headers.get("content-type") || "").split(";")[0].trim().toLowerCase();
          if (mime === "application/json") watchJson(response, m);
          else if (mime === "application/octet-stream" && response.ok && response.body) watchStream(response.body, m);
          else if (response.type === "opaqueredirect") m.end("auth_required");
          else if (mime === "text/html") m.end("html_response");
          else m.end("unexpected_response");
        } catch {
          m.end("unexpected_response");
        }
        return response;
      },
      (error) => {
        const aborted = (error && error.name === "AbortError") || !!(init && init.signal && init.signal.aborted);
        m.end(aborted ? "interrupted" : "network");
        throw error;
      },
    );
  }

  launch(measuredFetch);
})
