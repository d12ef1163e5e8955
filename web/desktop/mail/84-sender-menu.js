// The sender menu under the arrow next to "Nový": the writable accounts as radio items, the
// default sender checked; choosing one opens a new message from that account. Keyboard:
// Down, Up, Home and End move (wrapping), Escape closes and gives the focus back to the
// button, Tab closes; a pointer or focus outside or leaving the window closes it.

let senderMenuEl = null;
let senderMenuAnchor = null;

function senderMenuItems() {
  return senderMenuEl ? [...senderMenuEl.querySelectorAll('[role="menuitemradio"]')] : [];
}

function senderMenuFocus(index) {
  const items = senderMenuItems();
  if (!items.length) return;
  const at = ((index % items.length) + items.length) % items.length;
  items[at].focus();
}

function senderMenuClose(returnFocus) {
  if (!senderMenuEl) return;
  const anchor = senderMenuAnchor;
  senderMenuEl.remove();
  senderMenuEl = null;
  senderMenuAnchor = null;
  document.removeEventListener("pointerdown", senderMenuOutside, true);
  document.removeEventListener("focusin", senderMenuOutside, true);
  window.removeEventListener("blur", senderMenuBlur);
  if (anchor) anchor.setAttribute("aria-expanded", "false");
  if (returnFocus && anchor) anchor.focus();
}

function senderMenuOutside(event) {
  if (!senderMenuEl) return;
  const target = event.target;
  if (senderMenuEl.contains(target) || (senderMenuAnchor && senderMenuAnchor.contains(target))) return;
  senderMenuClose(false);
}

const senderMenuBlur = () => senderMenuClose(false);

function senderMenuPlace(anchor) {
  const rect = anchor.getBoundingClientRect();
  const menu = senderMenuEl;
  const below = window.innerHeight - rect.bottom;
  menu.style.maxHeight = Math.max(50, below - 6) + "px";
  const width = menu.offsetWidth;
  const left = Math.max(2, Math.min(rect.left, window.innerWidth - width - 2));
  menu.style.left = left + "px";
  menu.style.top = Math.max(2, Math.min(rect.bottom, window.innerHeight - 52)) + "px";
}

function senderMenuKey(event) {
  const items = senderMenuItems();
  const at = items.indexOf(document.activeElement);
  switch (event.key) {
    case "ArrowDown": senderMenuFocus(at + 1); break;
    case "ArrowUp": senderMenuFocus(at < 0 ? -1 : at - 1); break;
    case "Home": senderMenuFocus(0); break;
    case "End": senderMenuFocus(-1); break;
    case "Escape": senderMenuClose(true); break;
    case "Tab": senderMenuClose(false); return;
    default: return;
  }
  event.preventDefault();
  event.stopPropagation();
}

// Opens the menu under `anchor`; `focusAt` is the item to focus first (0 or -1 for the last).
function senderMenuOpen(anchor, focusAt = 0) {
  if (senderMenuEl) {
    senderMenuClose(false);
    return;
  }
  const writable = ui.accounts.filter((account) => account && account.write !== false);
  if (!writable.length) return;
  const chosen = composeDefaultSender();
  const menu = h("div", { id: "pickSender", className: "sender-menu", role: "menu", "aria-label": "Vybrat odesílatele" });
  for (const account of writable) {
    const address = account.email || "";
    const label = account.label || "";
    const item = h("button", {
      type: "button", role: "menuitemradio", className: "sender-item", tabindex: "-1",
      "aria-checked": account.id === chosen ? "true" : "false",
      text: address || label || account.id,
      title: label && address && label !== address ? label + " <" + address + ">" : undefined,
    });
    item.addEventListener("click", act(async () => {
      senderMenuClose(false);
      await composeOpen({ kind: "new", account: account.id });
    }));
    menu.append(item);
  }
  menu.addEventListener("keydown", senderMenuKey);
  senderMenuEl = menu;
  senderMenuAnchor = anchor;
  document.body.append(menu);
  senderMenuPlace(anchor);
  anchor.setAttribute("aria-expanded", "true");
  document.addEventListener("pointerdown", senderMenuOutside, true);
  document.addEventListener("focusin", senderMenuOutside, true);
  window.addEventListener("blur", senderMenuBlur);
  senderMenuFocus(focusAt);
}

// On the arrow button, Down and Home open at the first item, Up and End at the last.
if ($("senderMenu")) {
  $("senderMenu").addEventListener("keydown", (event) => {
    const first = event.key === "ArrowDown" || event.key === "Home";
    const last = event.key === "ArrowUp" || event.key === "End";
    if ((!first && !last) || event.currentTarget.disabled) return;
    event.preventDefault();
    if (senderMenuEl) senderMenuClose(false);
    senderMenuOpen(event.currentTarget, first ? 0 : -1);
  });
}

editor.senderMenu = (anchor) => senderMenuOpen(anchor, 0);
editor.closeMenus = () => senderMenuClose(false);
