// "Extended Routing Rules": the rule list, the "Route Scripting" editor of one rule, and a
// dry run of the list as edited. The list is stored (and the routing service reloads it)
// only with OK; until then every change lives in this page.
import {
  el, modal, field, textInput, selectInput, checkBox, dialogRead, dialogChange, ListView, openWindow, button,
} from '../kit.js';

// The columns of the rule statement, in its order.
const COLUMNS = [
  ['oad', 'OAD'], ['dad', 'DAD'], ['OHost', 'OHost'], ['Selector', 'Selector'], ['Translation', 'Translation'],
  ['Priority', 'Priority'], ['StopCheckIfNoSim', 'StopCheckIfNoSim'], ['Id', 'Id'], ['priorization', 'priorization'],
  ['AutoAddSelectorQuotes', 'AutoAddSelectorQuotes'], ['E164OADTranslate', 'E164OADTranslate'],
  ['E164DADTranslate', 'E164DADTranslate'], ['CbMatchOpMode', 'CbMatchOpMode'], ['SkipIfNotMatch', 'SkipIfNotMatch'],
  ['name', 'name'],
];

const cells = (rule) => COLUMNS.map(([, key]) => rule[key]);

function renumber(rules) {
  rules.forEach((rule, index) => { rule.Priority = index + 1; });
}

function fieldset(legend) {
  const set = el('fieldset', 'wide');
  set.append(el('legend', '', legend));
  const grid = el('div', 'form-grid');
  set.append(grid);
  return { set, grid };
}

// "Route Scripting": edits a copy of the rule; resolves to the edited rule or null.
async function editRule(rule) {
  const form = el('div', 'form-grid');
  const name = field(form, 'Rule name', textInput(rule.name), 'rule-name');
  const criteria = fieldset('Criteria');
  const oad = field(criteria.grid, 'OAD:', textInput(rule.OAD), 'rule-oad');
  const dad = field(criteria.grid, 'DAD:', textInput(rule.DAD), 'rule-dad');
  const host = field(criteria.grid, 'Originating Host:', textInput(rule.OHost), 'rule-ohost');
  form.append(criteria.set);
  const selector = field(form, 'Selector', textInput(rule.Selector), 'rule-selector');
  const translation = field(form, 'Translation', textInput(rule.Translation), 'rule-translation');
  const priority = field(form, 'Priority', textInput(String(rule.Priority), '^-?[0-9]+$'), 'rule-priority');
  const quotes = checkBox('Automatic string enclosing with single quotes', rule.AutoAddSelectorQuotes, 'rule-quotes');
  form.append(quotes.label);
  const e164 = fieldset('E.164 translation');
  const e164oad = field(e164.grid, 'OAD:', textInput(rule.E164OADTranslate), 'rule-e164oad');
  const e164dad = field(e164.grid, 'DAD:', textInput(rule.E164DADTranslate), 'rule-e164dad');
  form.append(e164.set);
  const callback = fieldset('Callback matching');
  const modes = ['', 'Save', 'Restore'];
  if (!modes.includes(rule.CbMatchOpMode)) modes.push(rule.CbMatchOpMode);
  const mode = field(callback.grid, 'Operation mode:', selectInput(modes, rule.CbMatchOpMode), 'rule-cbmode');
  const skip = checkBox('Skip rule if no match found', rule.SkipIfNotMatch, 'rule-skip');
  callback.grid.append(skip.label);
  form.append(callback.set);
  const stop = checkBox('Do not try to match lower prioritized scripts if matching rule finds no available SIM',
    rule.StopCheckIfNoSim, 'rule-stop');
  form.append(stop.label);

  // A pattern that does not compile keeps the editor open with the server's error text.
  const check = async () => {
    if (!priority.checkValidity()) { priority.focus(); return false; }
    return (await dialogRead('rules/check', { OAD: oad.value, DAD: dad.value, OHost: host.value })) !== null;
  };
  const ok = await modal('Route Scripting', form, [['OK', true, check], ['Cancel', false]]);
  if (!ok) return null;
  return {
    ...rule,
    name: name.value, OAD: oad.value, DAD: dad.value, OHost: host.value, Selector: selector.value,
    Translation: translation.value, Priority: Number(priority.value),
    AutoAddSelectorQuotes: quotes.input.checked ? 1 : 0, E164OADTranslate: e164oad.value,
    E164DADTranslate: e164dad.value, CbMatchOpMode: mode.value, SkipIfNotMatch: skip.input.checked ? 1 : 0,
    StopCheckIfNoSim: stop.input.checked ? 1 : 0,
  };
}

function describeTest(answer) {
  if (!answer.matched) return `No rule matched (result ${answer.result}): the call takes the normal routing.`;
  const lines = [`Rule: ${answer.rule.name || '(no name)'}, priority ${answer.rule.Priority}; result ${answer.result}`];
  lines.push(`Condition: ${answer.condition}`);
  if (answer.sim) {
    lines.push(`SIM: ${answer.sim.simid} (${answer.sim.ownnumber}, LAIN ${answer.sim.lain}) on gateway ${answer.sim.serial} ${answer.sim.gateway}`);
  } else {
    lines.push('SIM: none');
  }
  if (answer.result === 0) {
    lines.push(`Number: ${answer.number}`);
    if (answer.calling_number) lines.push(`Calling number: ${answer.calling_number}`);
  }
  return lines.join('\n');
}

export async function open() {
  const answer = await dialogRead('rules/list');
  if (!answer) return;
  let rules = answer.rows.map((row) => ({ ...row }));
  const list = new ListView(COLUMNS.map(([header]) => [header, 110]), { multi: false, label: 'Extended Routing Rules', onOpen: () => edit() });
  const win = await openWindow('Extended Routing Rules', { placement: 'RouteExWindowPlacement', list });
  const show = (selectIndex) => {
    list.setRows(rules.map(cells));
    if (selectIndex !== undefined && selectIndex >= 0 && selectIndex < rules.length) list.select(selectIndex);
  };
  const selectedIndex = () => list.anchor;

  // A changed priority moves the rule; the list is then numbered from 1 again.
  const place = (rule, index) => {
    const others = rules.filter((_, i) => i !== index);
    const at = Math.max(0, Math.min(others.length, rule.Priority - 1));
    others.splice(at, 0, rule);
    rules = others;
    renumber(rules);
    show(at);
  };
  const add = async () => {
    const rule = await editRule({
      Id: 0, name: '', OAD: '', DAD: '', OHost: '', Selector: '', Translation: '', Priority: rules.length + 1,
      StopCheckIfNoSim: 0, priorization: '', AutoAddSelectorQuotes: 0, E164OADTranslate: '', E164DADTranslate: '',
      CbMatchOpMode: '', SkipIfNotMatch: 0,
    });
    if (rule) place(rule, -1);
  };
  const edit = async () => {
    const index = selectedIndex();
    if (index === null) return;
    const rule = await editRule(rules[index]);
    if (rule) place(rule, index);
  };
  const remove = () => {
    const index = selectedIndex();
    if (index === null) return;
    rules.splice(index, 1);
    renumber(rules);
    show(Math.min(index, rules.length - 1));
  };
  const move = (step) => {
    const index = selectedIndex();
    const to = index === null ? -1 : index + step;
    if (to < 0 || to >= rules.length) return;
    [rules[index], rules[to]] = [rules[to], rules[index]];
    renumber(rules);
    show(to);
  };

  const tools = el('div', 'buttons');
  tools.append(button('Add...', add), button('Edit...', edit), button('Delete', remove),
    button('Up', () => move(-1)), button('Down', () => move(1)));

  const test = fieldset('Test');
  const testOad = field(test.grid, 'OAD:', textInput(''), 'rules-test-oad');
  const testDad = field(test.grid, 'DAD:', textInput(''), 'rules-test-dad');
  const testHost = field(test.grid, 'Originating Host:', textInput(''), 'rules-test-ohost');
  const outcome = el('pre', 'wide');
  outcome.id = 'rules-test-outcome';
  const runTest = async () => {
    const result = await dialogChange('rules/test', { rules, OAD: testOad.value, DAD: testDad.value, OHost: testHost.value });
    if (result) outcome.textContent = describeTest(result);
  };
  test.grid.append(button('Test', runTest), el('span'), outcome);

  win.body.append(list.element, tools, test.set);
  const save = async () => {
    const saved = await dialogChange('rules/save', { rules });
    if (saved) win.close(true);
  };
  win.buttons.append(button('OK', save), button('Cancel', () => win.close(null)));
  show(rules.length ? 0 : undefined);
  return win.closed;
}
