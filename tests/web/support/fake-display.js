// In-page double of the store's file and image methods of the message display: readPart,
// deskImage, saveFiles, openNative, dragFiles. Loaded after fake-desk.js (the `init` option
// of openMailPage). Data come from `window.__fakeConfig.display`:
//   { files: { "account/message/attachment": { data: base64, bytes?, sha256?, wrongDigest? } },
//     images: { source: answer or [answers in turn] }, part: bytes per readPart answer,
//     onWant: { "account/message/attachment": true } marks a file stored when it is wanted }
// Tests steer and read `window.__fakeDisplay`.
(() => {
  "use strict";
  const fake = window.__fake;
  if (!fake || !fake.methods) return;
  const config = (window.__fakeConfig && window.__fakeConfig.display) || {};
  const state = {
    files: JSON.parse(JSON.stringify(config.files || {})),
    images: JSON.parse(JSON.stringify(config.images || {})),
    part: config.part || 65536,
    onWant: Object.assign({}, config.onWant || {}),
    actions: [], // saveFiles, openNative, dragFiles: {method, args}
    imageCalls: [],
  };
  window.__fakeDisplay = state;
  const { methods, needProfile, StoreError } = fake;

  const dec = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  const enc = (bytes) => {
    let s = "";
    for (let i = 0; i < bytes.length; i += 8192) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
    return btoa(s);
  };
  const hexOf = async (bytes) => Array.from(new Uint8Array(await crypto.subtle.digest("SHA-256", bytes)))
    .map((b) => b.toString(16).padStart(2, "0")).join("");
  const keyOf = (args) => [args.account, args.message_id, args.attachment_id].join("/");

  methods.readPart = async (args) => {
    needProfile(args);
    const file = state.files[keyOf(args)];
    if (!file) throw new StoreError("missing");
    const bytes = dec(file.data);
    let sha = file.sha256 || await hexOf(bytes);
    if (file.wrongDigest) sha = sha.replace(/^./, (c) => (c === "0" ? "1" : "0"));
    const offset = Number(args.offset) || 0;
    return {
      bytes: file.bytes === undefined ? bytes.length : file.bytes,
      sha256: sha,
      chunk: { data: enc(bytes.subarray(offset, offset + state.part)) },
    };
  };

  methods.deskImage = (args) => {
    needProfile(args);
    state.imageCalls.push(args);
    const planned = state.images[args.source];
    if (Array.isArray(planned)) return planned.length > 1 ? planned.shift() : planned[0] || {};
    return planned || {};
  };

  // A wanted file becomes stored in the message list of fake-desk.js when asked to.
  const wantBefore = methods.want;
  methods.want = (args) => {
    const result = wantBefore(args);
    if (args.attachment_id !== undefined && state.onWant[keyOf(args)]) {
      const list = (window.__fakeDesk.messages[args.account] || []);
      const message = list.find((m) => m.id === args.message_id);
      const attachment = message && (message.attachments || []).find((a) => a.id === args.attachment_id);
      if (attachment) attachment.available = true;
    }
    return result;
  };

  for (const name of ["saveFiles", "openNative", "dragFiles"]) {
    methods[name] = (args) => {
      needProfile(args);
      state.actions.push({ method: name, args });
      return null;
    };
  }
})();
