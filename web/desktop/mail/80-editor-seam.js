// The seam between the page and the message editor. The editor module fills these members
// when it is joined; until then the page behaves as if no editor were open, and the toolbar's
// writing buttons do nothing.
const editor = {
  open: null,              // (request) => opens the editor; request.kind: new, reply, all, forward, draft, work
  senderMenu: null,        // (anchor) => opens the sender menu
  closeMenus() {},         // closes the sender menu
  isOpen: () => false,
  busy: () => false,       // a file is being attached, or the editor is sending or saving
  attaching: () => false,  // a file is being attached
  unsaved: () => false,    // changes not yet in the work copy
  account: () => "",       // account of the open editor
  editing: () => null,     // local id of the edited draft
  workId: () => null,      // work id of the open work copy
  saveWork: async () => {},
  release() {},            // closes the editor without saving
};

function editorRequest(kind) {
  if (typeof editor.open !== "function") return;
  const message = ui.row && kind !== "new" ? ui.row : null;
  if (kind !== "new" && !message) return;
  return editor.open({ kind, account: message ? message.account_id || ui.selectedBox : ui.account, message });
}

for (const [id, kind] of [["new", "new"], ["reply", "reply"], ["all", "all"], ["forward", "forward"]]) {
  const button = $(id);
  if (button) button.addEventListener("click", act(() => editorRequest(kind)));
}
if ($("senderMenu")) {
  $("senderMenu").addEventListener("click", act(() => {
    if (typeof editor.senderMenu === "function") return editor.senderMenu($("senderMenu"));
    return undefined;
  }));
}
