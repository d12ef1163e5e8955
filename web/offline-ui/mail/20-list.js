// The side of the page: the account and folder selectors, the "Zprávy" and "Koncepty a
// fronta" toggles, the search field, the list of one account (pages of 60 rows through the
// store's `list`), its range line and pager, and moving through the rows by keyboard.

const LIST_SEARCH_WAIT_MS = 250;
let listSearchTimer = 0;

const folderLabel = (folder) => String(folder.label || folder.name || folder.id || "");

function fillSelectors() {
  const accountSelect = $("account");
  accountSelect.replaceChildren(...ui.accounts.map((account) =>
    h("option", { value: account.id, text: account.label || account.email || account.id })));
  accountSelect.value = ui.account;
  const account = accountById(ui.account);
  const folders = account && Array.isArray(account.folders) ? account.folders.filter((f) => f && typeof f.id === "string") : [];
  $("folder").replaceChildren(h("option", { value: "", text: "Všechny uložené složky" }),
    ...folders.map((folder) => h("option", { value: folder.id, text: folderLabel(folder) })));
  $("folder").value = ui.folder;
  $("folder").disabled = ui.mode === "drafts";
  $("modeMail").setAttribute("aria-pressed", String(ui.mode === "mail"));
  $("modeDrafts").setAttribute("aria-pressed", String(ui.mode === "drafts"));
  $("new").disabled = !ui.accounts.some((a) => a.write !== false);
}

// The row's first line: the sender, or for drafts the state and the recipients.
function rowWho(row) {
  if (ui.mode === "drafts") {
    const to = String(row.sender || row.to || "").trim();
    return [stateText(row.state) || "Koncept", to || "Bez adresáta"].join(" · ");
  }
  const who = String(row.name || row.sender || "");
  return (row.starred ? "★ " : "") + who;
}

function paintRows() {
  const list = $("list");
  if (!ui.rows.length) {
    list.replaceChildren(h("p", { className: "list-empty", text: "Tady zatím nejsou žádné uložené zprávy." }));
    return;
  }
  list.replaceChildren(...ui.rows.map((row) => {
    const unread = ui.mode === "mail" && row.read === false;
    const item = h("div", {
      className: "row" + (unread ? " unread" : "") + (row.id === ui.selected ? " selected" : ""),
      role: "option", tabindex: "-1", "aria-selected": String(row.id === ui.selected), dataset: { id: row.id },
    },
    h("span", { className: "row-who", text: rowWho(row) }),
    h("span", { className: "row-date", text: rowStamp(row.date) }),
    h("span", { className: "row-subject", text: subjectText(row.subject) }));
    item.addEventListener("click", act(() => selectRow(row, true)));
    item.addEventListener("dblclick", act(() => openRow(row)));
    return item;
  }));
}

function paintRange() {
  const n = ui.rows.length;
  let text = ui.total > 0 ? countText(ui.offset + 1) + "–" + countText(ui.offset + n) + " z " + countText(ui.total)
    : "Žádné uložené zprávy";
  if (ui.query) text = "Místní výsledky · " + text;
  $("range").textContent = text;
  $("prev").disabled = ui.offset <= 0;
  $("next").disabled = ui.offset + n >= ui.total;
}

async function loadList() {
  if (!ui.account) return;
  const seq = nextSeq("list");
  const args = { account: ui.account, folder: ui.mode === "mail" ? ui.folder : "", query: ui.query, mode: ui.mode, offset: ui.offset, limit: LIST_PAGE };
  const answer = await store("list", args);
  if (!isCurrent("list", seq)) return;
  const rows = answer && Array.isArray(answer.rows) ? answer.rows : [];
  const total = answer && Number.isFinite(+answer.total) ? +answer.total : rows.length;
  // Rows went away under a later page: start again from the first one.
  if (total > 0 && !rows.length && ui.offset > 0) {
    ui.offset = 0;
    return loadList();
  }
  ui.rows = rows;
  ui.total = total;
  paintRows();
  paintRange();
  if (window.__lvMailTestHooks === true) window.dispatchEvent(new Event("lv-offline-list"));
}

async function listPage(delta) {
  ui.offset = Math.max(0, ui.offset + delta * LIST_PAGE);
  ui.selected = "";
  await loadList();
  $("list").scrollTop = 0;
  remember();
}

// Choosing a row shows it in the reading pane.
async function selectRow(row, chosen) {
  ui.selected = row.id;
  for (const el of $("list").querySelectorAll(".row")) {
    const on = el.dataset.id === row.id;
    el.classList.toggle("selected", on);
    el.setAttribute("aria-selected", String(on));
  }
  if (chosen) remember();
  await showDetail(ui.account, row.id);
}

// Double click or Enter: a draft opens in the editor; a message opens its own window where
// the host has them.
async function openRow(row) {
  if (ui.mode === "drafts") {
    await editDraft(ui.account, row.id, false);
    return;
  }
  if (onWindows() && !isDetailWindow()) await store("popup", { account: ui.account, message_id: row.id });
}

function listKeys(event) {
  const items = Array.from($("list").querySelectorAll(".row"));
  if (!items.length) return;
  const at = items.findIndex((el) => el.dataset.id === ui.selected);
  const rowAt = (i) => ui.rows.find((row) => row.id === items[i].dataset.id);
  if (event.key === "ArrowDown" || event.key === "ArrowUp") {
    event.preventDefault();
    const next = Math.min(items.length - 1, Math.max(0, at + (event.key === "ArrowDown" ? 1 : -1)));
    if (next === at && at >= 0) return;
    items[next].focus();
    act(() => selectRow(rowAt(next), true))();
  } else if (event.key === "Enter" && at >= 0) {
    event.preventDefault();
    act(() => openRow(rowAt(at)))();
  }
}

// Navigation inside the side: account, folder, mode; each starts on the first page.
async function navigate(patch) {
  Object.assign(ui, patch, { offset: 0, selected: "" });
  closeDetail();
  fillSelectors();
  await loadList();
  $("list").scrollTop = 0;
  remember();
}

function wireList() {
  $("account").addEventListener("change", act(() => navigate({ account: $("account").value, folder: "" })));
  $("folder").addEventListener("change", act(() => navigate({ folder: $("folder").value })));
  $("modeMail").addEventListener("click", act(() => navigate({ mode: "mail" })));
  $("modeDrafts").addEventListener("click", act(() => navigate({ mode: "drafts" })));
  $("prev").addEventListener("click", act(() => listPage(-1)));
  $("next").addEventListener("click", act(() => listPage(1)));
  $("list").addEventListener("keydown", listKeys);
  $("list").addEventListener("scroll", () => remember());
  $("search").addEventListener("input", () => {
    cancelLater(listSearchTimer);
    listSearchTimer = later(act(() => navigate({ query: $("search").value.trim() })), LIST_SEARCH_WAIT_MS);
  });
  $("search").addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    $("search").value = "";
    cancelLater(listSearchTimer);
    act(() => navigate({ query: "" }))();
  });
}
