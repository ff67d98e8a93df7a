// The glossary of key figures: one fixed set of texts for the view "Begriffe", the term tooltip and the
// assistant's system text. Compiled in; an entry added here appears at every figure that names its key.

export interface Begriff {
  key: string;
  name: string;
  formel?: string;
  erklaerung: string;
  falle?: string;
  siehe: string[];
}

export const BEGRIFFE: readonly Begriff[] = [
  {
    key: 'acos', name: 'ACOS', formel: 'Werbekosten ÷ Umsatz aus der Werbung × 100',
    erklaerung: 'Wie viel von jedem Umsatz-Euro in die Werbung geflossen ist, die ihn gebracht hat. Ein ACOS von 25 % heisst: Von 100 € Umsatz sind 25 € Werbekosten. Je niedriger, desto günstiger hast du den Umsatz eingekauft.',
    falle: 'Ein niedriger ACOS ist nicht automatisch gut. Wer die Ausgaben halbiert, verkauft meist auch weniger — der ACOS sieht besser aus, unterm Strich bleibt weniger übrig. Entscheidend ist der Vergleich mit dem Break-even-ACOS.',
    siehe: ['roas', 'break_even_acos', 'deckungsbeitrag'],
  },
  {
    key: 'roas', name: 'ROAS', formel: 'Umsatz aus der Werbung ÷ Werbekosten',
    erklaerung: 'Wie viel Umsatz ein Euro Werbung gebracht hat. ROAS 4 bedeutet: für 1 € Werbung kamen 4 € Umsatz zurück. Es ist derselbe Zusammenhang wie beim ACOS, nur andersherum ausgedrückt — ACOS 25 % ist dasselbe wie ROAS 4.',
    falle: 'ROAS rechnet mit UMSATZ, nicht mit Gewinn. Bei 30 % Marge ist ein ROAS von 3 noch kein Gewinn, sondern eine schwarze Null.',
    siehe: ['acos', 'break_even_acos'],
  },
  {
    key: 'break_even_acos', name: 'Break-even-ACOS', formel: 'Deckungsbeitrag vor Werbung ÷ Umsatz × 100',
    erklaerung: 'Der ACOS, bei dem eine Kampagne genau nichts mehr verdient und nichts mehr verliert. Bleibt der tatsächliche ACOS darunter, bringt die Kampagne Gewinn; liegt er darüber, kostet jeder zusätzliche Verkauf Geld. Das ist die Zahl, an der man Kampagnen wirklich misst — nicht am ACOS allein.',
    falle: 'Er hängt an deinen Kosten, nicht am Markt. Steigt der Einkaufspreis, sinkt der Break-even-ACOS — dieselbe Kampagne ist dann plötzlich ein Verlustgeschäft.',
    siehe: ['acos', 'deckungsbeitrag'],
  },
  {
    key: 'ctr', name: 'Klickrate (CTR)', formel: 'Klicks ÷ Einblendungen × 100',
    erklaerung: 'Wie viele der Menschen, denen die Anzeige gezeigt wurde, sie auch angeklickt haben. Sie sagt vor allem etwas über die Anzeige selbst aus: Bild, Text, Angebot. Eine niedrige Klickrate heisst meist, dass die Anzeige die falschen Leute erreicht oder nicht neugierig macht.',
    falle: 'Eine hohe Klickrate ist wertlos, wenn danach niemand kauft. Sie misst Aufmerksamkeit, nicht Umsatz.',
    siehe: ['cpc', 'conversion_rate'],
  },
  {
    key: 'cpc', name: 'Klickpreis (CPC)', formel: 'Werbekosten ÷ Klicks',
    erklaerung: 'Was dich ein einzelner Klick auf die Anzeige durchschnittlich gekostet hat. Der Wert wird versteigert: Je mehr Anbieter dieselbe Zielgruppe wollen, desto teurer der Klick.',
    falle: 'Ein günstiger Klick nützt nichts, wenn er von jemandem kommt, der nie kauft. Der Klickpreis allein sagt nichts über die Qualität des Besuchers.',
    siehe: ['ctr', 'cpa'],
  },
  {
    key: 'cpm', name: 'Tausenderpreis (CPM)', formel: 'Werbekosten ÷ Einblendungen × 1000',
    erklaerung: 'Was es kostet, die Anzeige tausendmal auszuspielen. Nützlich, um zu erkennen, ob Werbung insgesamt teurer geworden ist — der Tausenderpreis steigt zum Beispiel im Weihnachtsgeschäft, weil alle gleichzeitig werben.',
    siehe: ['cpc'],
  },
  {
    key: 'cpa', name: 'Kosten je Bestellung (CPA)', formel: 'Werbekosten ÷ Bestellungen aus der Werbung',
    erklaerung: 'Was dich eine einzelne Bestellung an Werbung gekostet hat. Diese Zahl lässt sich direkt mit dem Deckungsbeitrag einer Bestellung vergleichen: Ist der CPA höher, verlierst du bei jedem Verkauf Geld.',
    siehe: ['deckungsbeitrag', 'break_even_acos'],
  },
  {
    key: 'conversion_rate', name: 'Kaufrate', formel: 'Bestellungen ÷ Besucher × 100',
    erklaerung: 'Wie viele der Besucher tatsächlich bestellt haben. Eine Kaufrate von 2 % heisst: von 100 Besuchern kaufen zwei. Sie sagt etwas über Shop, Preis und Vertrauen aus — nicht über die Werbung, die die Leute gebracht hat.',
    siehe: ['ctr'],
  },
  {
    key: 'umsatz', name: 'Umsatz',
    erklaerung: 'Was die Kunden bezahlt haben, ohne Umsatzsteuer. Die Steuer ist kein Erlös — sie gehört dem Finanzamt und wird nur eingesammelt. Erstattungen und Stornos sind abgezogen.',
    falle: 'Umsatz ist nicht Gewinn und nicht das, was auf dem Konto landet. Vom Umsatz gehen noch Ware, Versand, Gebühren und Werbung ab.',
    siehe: ['deckungsbeitrag', 'rohertrag'],
  },
  {
    key: 'rohertrag', name: 'Rohertrag', formel: 'Umsatz − Wareneinsatz',
    erklaerung: 'Was nach dem Einkaufspreis der verkauften Ware übrig bleibt. Er zeigt, ob die Kalkulation der Produkte stimmt — noch ohne Versand, Gebühren und Werbung.',
    falle: 'Der Rohertrag sieht immer freundlicher aus als das Ergebnis. Wer ihn für den Gewinn hält, überschätzt sich systematisch.',
    siehe: ['deckungsbeitrag', 'marge'],
  },
  {
    key: 'deckungsbeitrag', name: 'Deckungsbeitrag', formel: 'Umsatz − Wareneinsatz − Versand − Gebühren − Werbung',
    erklaerung: 'Was von einer Bestellung übrig bleibt, nachdem alle Kosten abgezogen sind, die durch genau diese Bestellung entstanden sind. Aus dieser Summe müssen die laufenden Kosten bezahlt werden — Miete, Software, Löhne. Was danach bleibt, ist Gewinn.',
    falle: 'Ein positiver Deckungsbeitrag heisst noch nicht Gewinn. Er heisst nur, dass jede weitere Bestellung mehr hilft als schadet.',
    siehe: ['marge', 'rohertrag', 'gewinn'],
  },
  {
    key: 'marge', name: 'Marge', formel: 'Deckungsbeitrag ÷ Umsatz × 100',
    erklaerung: 'Wie viel Prozent vom Umsatz nach den direkten Kosten übrig bleiben. Sie macht Bestellungen unterschiedlicher Grösse vergleichbar: 20 € Deckungsbeitrag sind bei 50 € Umsatz stark und bei 500 € Umsatz wenig.',
    falle: '„Marge" wird für sehr verschiedene Rechnungen benutzt. Hier ist immer der Deckungsbeitrag gemeint, also nach Werbung — nicht der blosse Aufschlag auf den Einkaufspreis.',
    siehe: ['deckungsbeitrag', 'rohertrag'],
  },
  {
    key: 'gewinn', name: 'Gewinn', formel: 'Deckungsbeitrag − laufende Kosten',
    erklaerung: 'Was am Ende wirklich übrig bleibt: alle Einnahmen minus alle Ausgaben, auch die, die nicht an einer einzelnen Bestellung hängen. Das ist die Zahl, die für die Steuer und für dich zählt.',
    siehe: ['deckungsbeitrag', 'umsatz'],
  },
  {
    key: 'warenkorbwert', name: 'Warenkorbwert', formel: 'Umsatz ÷ Bestellungen',
    erklaerung: 'Was eine Bestellung im Schnitt einbringt. Steigt er, verdienst du an denselben Besuchern mehr — durch höhere Preise, Bündel oder Zusatzverkäufe.',
    siehe: ['kundenwert'],
  },
  {
    key: 'kundenwert', name: 'Kundenwert', formel: 'Deckungsbeitrag aller Bestellungen ÷ Zahl der Kunden',
    erklaerung: 'Was ein Kunde über alle seine Bestellungen hinweg eingebracht hat. Er beantwortet die wichtigste Frage der Werbung: Wie viel darf ein neuer Kunde kosten? Wer beim ersten Kauf draufzahlt, aber beim zweiten verdient, rechnet anders als jemand, bei dem niemand ein zweites Mal bestellt.',
    falle: 'Bei jungen Betrieben ist der Wert zu niedrig: Kunden von letztem Monat hatten noch keine Gelegenheit, ein zweites Mal zu kaufen.',
    siehe: ['wiederkaufrate', 'warenkorbwert'],
  },
  {
    key: 'wiederkaufrate', name: 'Wiederkaufrate', formel: 'Kunden mit mehr als einer Bestellung ÷ alle Kunden × 100',
    erklaerung: 'Wie viele Kunden ein zweites Mal bestellt haben. Sie ist der ehrlichste Hinweis darauf, ob Produkt und Abwicklung überzeugt haben — Werbung kann man kaufen, Wiederkäufe nicht.',
    siehe: ['kundenwert'],
  },
  {
    key: 'retourenquote', name: 'Retourenquote', formel: 'Erstatteter Umsatz ÷ Umsatz × 100',
    erklaerung: 'Welcher Anteil des Umsatzes wieder zurückgeht. Eine hohe Quote frisst die Marge doppelt: Der Umsatz ist weg, die Kosten für Versand und Abwicklung bleiben.',
    siehe: ['marge'],
  },
  {
    key: 'zahlungsziel', name: 'Zahlungsziel',
    erklaerung: 'Bis wann eine Rechnung bezahlt sein muss. „Zahlbar in 30 Tagen" heisst: 30 Tage nach Rechnungsdatum. Bis dahin darfst du das Geld behalten — je später du zahlst, desto länger arbeitet es für dich.',
    falle: 'Nicht mit dem Rechnungsdatum verwechseln (wann gekauft) und nicht mit dem Zahldatum (wann tatsächlich gezahlt). Für die Umsatzsteuer zählt bei Ist-Versteuerung das Zahldatum, nicht das Ziel.',
    siehe: ['offene_posten', 'skonto'],
  },
  {
    key: 'offene_posten', name: 'Offene Posten',
    erklaerung: 'Rechnungen, die noch nicht bezahlt sind — mit dem Tag, an dem sie fällig werden. Daraus ergibt sich, was in den nächsten Wochen vom Konto abfliesst.',
    siehe: ['zahlungsziel'],
  },
  {
    key: 'skonto', name: 'Skonto',
    erklaerung: 'Ein Nachlass fürs schnelle Zahlen, meist 2 % bei Zahlung binnen einer Woche. Auf wenige Tage gerechnet ist das eine sehr hohe Verzinsung — Skonto zu ziehen lohnt sich fast immer.',
    siehe: ['zahlungsziel'],
  },
  {
    key: 'vorsteuer', name: 'Vorsteuer',
    erklaerung: 'Die Umsatzsteuer, die du selbst beim Einkauf bezahlt hast. Sie holst du dir vom Finanzamt zurück, indem du sie gegen die Umsatzsteuer aus deinen Verkäufen aufrechnest.',
    falle: 'Nur mit ordentlichem Beleg und nur für geschäftliche Ausgaben. Kleinunternehmer können gar keine Vorsteuer ziehen.',
    siehe: ['zahllast'],
  },
  {
    key: 'zahllast', name: 'Zahllast', formel: 'Umsatzsteuer − Vorsteuer',
    erklaerung: 'Was du nach der Voranmeldung ans Finanzamt überweist. Ist der Wert negativ, bekommst du Geld zurück.',
    siehe: ['vorsteuer'],
  },
];

const BY_KEY = new Map(BEGRIFFE.map((b) => [b.key, b]));

/** The entry of a key, or nothing for an unknown key. */
export function begriff(key: string): Begriff | undefined {
  return BY_KEY.get(key);
}

/** All entries sorted by name in German collation. */
export function alleBegriffe(): Begriff[] {
  return [...BEGRIFFE].sort((a, b) => a.name.localeCompare(b.name, 'de'));
}

/** Entries whose name, explanation, formula or pitfall contains the search text (case-insensitive). */
export function sucheBegriffe(text: string): Begriff[] {
  const q = text.trim().toLowerCase();
  const all = alleBegriffe();
  if (!q) return all;
  return all.filter((b) => [b.name, b.erklaerung, b.formel ?? '', b.falle ?? ''].join(' ').toLowerCase().includes(q));
}

/** Names of the related entries (unknown keys skipped). */
export const sieheNamen = (b: Begriff): string[] => b.siehe.map((k) => BY_KEY.get(k)?.name).filter((n): n is string => !!n);

/** The glossary as plain text, for the assistant's system text. */
export function glossarText(): string {
  return alleBegriffe().map((b) => [
    `${b.name}${b.formel ? ` = ${b.formel}` : ''}: ${b.erklaerung}`,
    b.falle ? `Achtung: ${b.falle}` : '',
  ].filter(Boolean).join(' ')).join('\n');
}
