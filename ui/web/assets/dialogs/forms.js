// Pieces shared by the settings dialogs (configuration, users, secrets, routing priorities):
// secret fields that show a mask, group boxes, and the handling of a server answer that
// refuses a form (message box, then the focus on the named field).
import { el, messageBox, dialogChange } from '../kit.js';

// What the server shows instead of a stored secret; sent back untouched it keeps the value.
export const MASK = '********';

export function secretInput(value) {
  const input = el('input');
  input.type = 'password';
  input.autocomplete = 'new-password';
  input.value = value ?? '';
  return input;
}

export function groupBox(caption, ...children) {
  const box = el('fieldset', 'group-box');
  box.append(el('legend', '', caption), ...children);
  return box;
}

export function grid(...children) {
  const node = el('div', 'form-grid');
  node.append(...children);
  return node;
}

// Sends a form; true when it was taken. A refusal shows its text and focuses the field
// (ids are prefix + field name); a message of the server is shown before closing.
export async function submit(path, body, prefix) {
  const answer = await dialogChange(path, body);
  if (!answer) return false;
  if (answer.refused) {
    await messageBox(answer.refused, { error: true });
    const target = document.getElementById(prefix + answer.field);
    if (target) { target.focus(); if (target.select) target.select(); }
    return false;
  }
  if (answer.message) await messageBox(answer.message);
  return answer;
}
