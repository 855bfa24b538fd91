// The imports from the gateway system's database ({ kind: 'gateways' | 'carriers' }). The
// server keeps the run; this page answers its questions one at a time: the confirmation,
// "Select customers" when the gateway system has several, and "Import conflict" for each
// entry that exists already, then shows the result.
import { el, modal, messageBox, dialogRead, dialogChange, checkBox, button } from '../kit.js';

// Sends the ticked customers; the server's next step, or null when cancelled. The server
// checks the minimum and answers with its message, and the dialog stays open.
function selectCustomers(session, customers) {
  const body = el('div');
  body.append(el('p', '', 'More than one customer was found in the Ostra. Please select the customers you wish to import from.'));
  const list = el('div', 'customer-list');
  list.setAttribute('role', 'group');
  list.setAttribute('aria-label', 'Customers');
  list.style.cssText = 'max-height: 40vh; overflow: auto; border: 1px solid #8a8a8a; background: #fff; padding: 4px;';
  const boxes = customers.map((customer) => {
    const box = checkBox(customer.name, false, `customer-${customer.id}`);
    box.input.value = String(customer.id);
    list.append(box.label);
    return box.input;
  });
  const all = el('div', 'inline');
  all.style.marginTop = '6px';
  all.append(button('Select all', () => boxes.forEach((b) => { b.checked = true; })),
    button('Select none', () => boxes.forEach((b) => { b.checked = false; })));
  body.append(list, all);
  let step = null;
  const ok = async () => {
    const ids = boxes.filter((b) => b.checked).map((b) => Number(b.value));
    step = await dialogChange('import/customers', { session, ids });
    return step !== null;
  };
  return modal('Select customers', body, [['OK', true, ok], ['Cancel', false]]).then((chosen) => (chosen ? step : null));
}

async function askConflict(conflict) {
  const body = el('div');
  body.append(el('div', 'message import-question', conflict.question));
  const sides = el('div', 'import-sides');
  sides.style.cssText = 'display: flex; gap: 14px; margin: 8px 0;';
  for (const [text, name] of [[conflict.labels, 'labels'], [conflict.ostra, 'ostra'], [conflict.callvane, 'callvane']]) {
    const column = el('div', `message import-${name}`, text);
    sides.append(column);
  }
  const remember = checkBox('Remember my decision and do not ask me again for this import', false, 'import-remember');
  body.append(sides, remember.label);
  const overwrite = await modal('Import conflict', body, [['Yes', true], ['No', false]]);
  return { overwrite, remember: remember.input.checked };
}

export async function open(context) {
  const kind = context?.kind === 'carriers' ? 'carriers' : 'gateways';
  const question = await dialogRead('import/question', { kind });
  if (!question || !(await messageBox(question.question, { question: true }))) return;
  let step = await dialogChange('import/start', { kind });
  let session = step?.session;
  while (step) {
    if (step.session) session = step.session;
    if (step.customers) {
      const chosen = await selectCustomers(session, step.customers);
      if (!chosen) {
        await dialogChange('import/cancel', { session });
        return;
      }
      step = chosen;
    } else if (step.conflict) {
      step = await dialogChange('import/answer', { session, ...(await askConflict(step.conflict)) });
    } else {
      if (step.done) await messageBox(step.message, { error: step.failed });
      return;
    }
  }
}
