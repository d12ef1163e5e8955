// The sync settings both local mail pages save: from what the dialog shows (each account's
// group with its checked folders, the fields, the trust box) to the settings for
// `lvLocal.configure`, or the Czech text of what is missing.
//
// groups: [{ account, checkedFolders(), wholeChecked(), folderCount }]; edited: Set of account
// ids the user changed; selection: the current automatic selection; revision: its revision.
function syncSettingsToSave({ groups, trusted, automatic, sizeValue, daysValue, files, selection, edited, revision }) {
  const chosen = groups.filter((group) => group.checkedFolders().length)
    .map((group) => ({ account: group.account.id, folders: group.checkedFolders() }));
  if (!trusted) return { error: "Potvrďte důvěru tomuto zařízení." };
  if (!automatic && !chosen.length) return { error: "Vyberte alespoň jednu složku." };
  const gigabytes = sizeValue.trim() === "" ? 0 : Number(sizeValue);
  const maxBytes = Math.round(gigabytes * 1e9);
  if (!Number.isSafeInteger(maxBytes) || maxBytes < 0) return { error: "Neplatná velikost." };
  const days = daysValue.trim() === "" ? 0 : Math.min(365000, Math.max(0, Math.round(Number(daysValue) || 0)));
  const settings = { days, maxBytes, files, scopes: chosen };
  if (automatic) {
    // Start from the current selection; an edited account leaves its old exception and gets
    // the one its boxes show now.
    const next = {
      excluded: ((selection && selection.excluded) || []).slice(),
      partial: ((selection && selection.partial) || []).map((entry) => ({ account: entry.account, folders: entry.folders.slice() })),
    };
    for (const group of groups) {
      const id = group.account.id;
      if (!edited.has(id)) continue;
      next.excluded = next.excluded.filter((other) => other !== id);
      next.partial = next.partial.filter((entry) => entry.account !== id);
      const on = group.checkedFolders();
      if (!on.length && !group.wholeChecked()) next.excluded.push(id);
      else if (on.length && on.length < group.folderCount) next.partial.push({ account: id, folders: on });
    }
    settings.selection = next;
    if (revision !== undefined) settings.selectionRevision = revision;
  }
  return { settings };
}
