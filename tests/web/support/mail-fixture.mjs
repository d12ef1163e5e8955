// A realistic mailbox set for whole-page looks: two accounts with nested folders, 40 messages
// with Czech subjects, senders, labels and attachments, one HTML body and a saved view that
// shows a message.
import { unlockedConfig } from "./mail-page.mjs";

const SUBJECTS = [
  "Pozvánka na poradu oddělení ve čtvrtek od 9:30",
  "Faktura č. 2026-0412 za služby v listopadu",
  "Re: Příprava rozpočtu na příští rok – připomínky ředitelství",
  "Objednávka kancelářských potřeb",
  "Žádost o schválení dovolené 27. 12. – 31. 12.",
  "Zápis z jednání s dodavatelem software",
  "Upozornění: plánovaná odstávka serveru v sobotu",
  "Fwd: Smlouva o dílo – finální verze ke kontrole",
  "Vánoční večírek – přihlášky do pátku",
  "Nabídka školení bezpečnosti práce",
  "Výsledky čtvrtletního hodnocení",
  "Dotaz k reklamaci zboží č. 88314",
  "Týdenní přehled projektů",
  "Změna otevírací doby podatelny",
  "Potvrzení rezervace zasedací místnosti Šárka",
  "Připomenutí: odevzdání výkazů do 5. ledna",
  "Nové heslo do intranetu",
  "Re: Úprava ceníku pro rok 2027",
  "Pozdrav z konference v Brně",
  "Podklady pro výroční zprávu",
];
const PEOPLE = [
  ["Jana Nováková", "jana.novakova@example.cz"],
  ["Petr Dvořák", "petr.dvorak@example.cz"],
  ["Účetní oddělení", "ucetni@firma.example"],
  ["Marie Černá", "marie.cerna@example.cz"],
  ["Tomáš Procházka", "tomas.prochazka@example.cz"],
  ["Helpdesk IT", "helpdesk@firma.example"],
  ["Zdeněk Šťastný", "zdenek.stastny@example.cz"],
];
const LABELS = [[], ["Práce"], [], ["Důležité"], [], ["Práce", "Faktury"], [], []];

export const fixtureAccounts = [
  {
    id: "a1", label: "Pracovní pošta", email: "jana.novakova@example.cz", write: true,
    folders: [
      { id: "inbox", name: "INBOX", role: "inbox" },
      { id: "projects", name: "INBOX/Projekty" },
      { id: "p2026", name: "INBOX/Projekty/2026" },
      { id: "invoices", name: "Faktury" },
      { id: "sent", name: "Sent", role: "sent" },
      { id: "trash", name: "Trash", role: "trash" },
    ],
  },
  {
    id: "a2", label: "Osobní", email: "jana@example.cz", write: true,
    folders: [
      { id: "inbox", name: "INBOX", role: "inbox" },
      { id: "family", name: "Rodina" },
      { id: "trips", name: "Rodina/Výlety" },
    ],
  },
];

export function fixtureMessages(now = Date.now()) {
  const messages = { a1: [], a2: [] };
  for (let i = 0; i < 40; i++) {
    const account = i % 4 === 3 ? "a2" : "a1";
    const [name, sender] = PEOPLE[i % PEOPLE.length];
    const folders = account === "a1" ? ["inbox", "inbox", "projects", "p2026", "invoices"] : ["inbox", "family", "trips"];
    messages[account].push({
      id: `m${i + 1}`, name, sender, subject: SUBJECTS[i % SUBJECTS.length],
      date: new Date(now - i * 5.5 * 3600 * 1000).toISOString(), bytes: 2400 + i * 3137,
      folder_id: folders[i % folders.length], read: i % 3 !== 0, answered: i % 5 === 1, starred: i === 2,
      labels: LABELS[i % LABELS.length], to: "jana.novakova@example.cz",
      attachments: i % 6 === 1 ? [{ id: "f1", name: "příloha.pdf", type: "application/pdf", bytes: 48213, available: true }] : [],
    });
  }
  return messages;
}

const BODY = "<p>Dobrý den,</p><p>posílám pozvánku na poradu oddělení, která se koná ve čtvrtek od 9:30 v zasedací místnosti Šárka. "
  + "Prosím, připravte si krátké shrnutí stavu vašich úkolů a případné připomínky k rozpočtu.</p>"
  + "<p>Děkuji a přeji hezký den,<br>Jana Nováková</p>";

// The page config of the fixture; `view` can be replaced (null: no saved view).
export function fixtureConfig({ view, local = {}, accounts = fixtureAccounts } = {}) {
  const messages = fixtureMessages();
  return unlockedConfig({
    accounts,
    desk: {
      messages,
      bodies: { "a1/m1": { text: "Dobrý den,\nposílám pozvánku na poradu.", html: BODY } },
      local,
      view: view === undefined
        ? { account: "a1", folder: "", mode: "mail", modeAll: false, selected: "m1", selectedBox: "a1", starts: {}, collapsed: [] }
        : view,
    },
  });
}
