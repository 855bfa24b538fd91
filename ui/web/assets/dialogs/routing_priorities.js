// "Routing Priorities": strategy, quality criteria with their ranks, VoIP profile basis,
// daily windows, thresholds and ACD intervals; "Extended Routing" opens the rule list.
import { el, modal, textInput, selectInput, checkBox, dialogRead, notice } from '../kit.js';
import { groupBox, submit } from './forms.js';

let radioGroup = 0;
function radios(choices, current) {
  const name = `rp-radio-${(radioGroup += 1)}`;
  const node = el('div', 'inline');
  const inputs = choices.map(([text, value, id]) => {
    const input = el('input');
    input.type = 'radio';
    input.name = name;
    input.value = String(value);
    input.id = id;
    input.checked = String(current) === String(value);
    const label = el('label', 'inline');
    label.append(input, document.createTextNode(text));
    node.append(label);
    return input;
  });
  return { node, value: () => inputs.find((i) => i.checked)?.value, inputs };
}

function small(value, id) {
  const input = textInput(value);
  input.id = id;
  input.size = 6;
  return input;
}

function row(...parts) {
  const node = el('div', 'inline');
  for (const part of parts) node.append(typeof part === 'string' ? el('span', '', part) : part);
  return node;
}

const RANKS = ['1', '2', '3'];

export async function open() {
  const v = await dialogRead('routing-priorities');
  if (!v) return;
  const body = el('div', 'routing-priorities');

  const strategy = radios([['Free channels', 0, 'rp-strategy-free'], ['Channel usage ratio', 1, 'rp-strategy-usage']], v.GeneralRoutingStrategy);
  body.append(groupBox('General routing strategy', strategy.node));

  const advanced = checkBox('Activate advanced routing', v.EnableAdvancedRouting, 'rp-EnableAdvancedRouting');
  body.append(advanced.label);

  const criterion = (label, key) => {
    const box = checkBox(label, v.criteria[key].on, `rp-${key}`);
    const rank = selectInput(RANKS.map((_, i) => i), v.criteria[key].rank);
    rank.id = `rp-${key}-rank`;
    [...rank.options].forEach((option, i) => { option.textContent = RANKS[i]; });
    return { box, rank };
  };
  const asr = criterion('ASR', 'asr');
  const acd = criterion('ACD', 'acd');
  const rssi = criterion('RSSI', 'rssi');
  const direction = radios([['Descending', 0, 'rp-acd-desc'], ['Ascending', 1, 'rp-acd-asc']], v.criteria.acd.ascending ? 1 : 0);
  const basis = radios([['Based on GSM statistics', 0, 'rp-basis-gsm'], ['Based on VoIP profile', 1, 'rp-basis-voip']], v.EnableVoIPProfileBasedRouting ? 1 : 0);
  const profile = selectInput(['', ...v.VoIPProfiles], v.VoIPProfileName);
  profile.id = 'rp-VoIPProfileName';
  const profileLabel = el('label', '', 'VoIP Profile:');
  profileLabel.htmlFor = profile.id;
  body.append(groupBox('Routing criteria',
    row(asr.box.label, asr.rank), row(acd.box.label, acd.rank, direction.node), row(rssi.box.label, rssi.rank),
    basis.node, row(profileLabel, profile)));

  // The VoIP basis has no signal level: RSSI is off and the ranks stop at 2.
  const applyBasis = () => {
    const voip = basis.value() === '1';
    rssi.box.input.disabled = voip;
    rssi.rank.disabled = voip;
    profile.disabled = !voip;
    for (const { rank } of [asr, acd, rssi]) {
      rank.options[2].disabled = voip;
      if (voip && rank.value === '2') rank.value = '1';
    }
  };
  basis.inputs.forEach((input) => input.addEventListener('change', applyBasis));
  applyBasis();

  const daily = checkBox('Activate time specific priority', v.ActivateDayTimeSpecificPriority, 'rp-ActivateDayTimeSpecificPriority');
  const start = small(v.StartTime, 'rp-StartTime');
  const stop = small(v.StopTime, 'rp-StopTime');
  body.append(row(daily.label, start, '-', stop));

  const flag = (text, key) => checkBox(text, v[key], `rp-${key}`);
  const check = flag('Activate threshold check', 'EnableThresholdCheck');
  const blockAsr = flag('ASR <', 'ActivateAsrThreshold');
  const blockAcd = flag('ACD <', 'ActivateAcdThreshold');
  const reduceAsr = flag('ASR <', 'ActivateAsrThresholdReduce');
  const reduceAcd = flag('ACD <', 'ActivateAcdThresholdReduce');
  const number = (key) => small(v[key], `rp-${key}`);
  const asrValue = number('AsrThresholdValue');
  const acdValue = number('AcdThresholdValue');
  const asrReduce = number('AsrThresholdReduceValue');
  const acdReduce = number('AcdThresholdReduceValue');
  const reduceTo = number('ThresholdReduceTo');
  const upFor = radios([['30 minutes', 0, 'rp-up-30'], ['1 hour', 1, 'rp-up-60']], v.ThresholdFromOneHour ? 1 : 0);
  const timed = flag('Activate time specific threshold check', 'TimeSpecificThreshold');
  const thresholdStart = small(v.ThresholdStartTime, 'rp-ThresholdStartTime');
  const thresholdStop = small(v.ThresholdStopTime, 'rp-ThresholdStopTime');
  body.append(groupBox('Threshold', check.label,
    row('Block gateway if', blockAsr.label, asrValue, '%', blockAcd.label, acdValue),
    row("Reduce gateway's channels if", reduceAsr.label, asrReduce, '%', reduceAcd.label, acdReduce),
    row('Reduce channels to', reduceTo, '%'),
    row('If gateway is up for', upFor.node),
    row(timed.label, thresholdStart, '-', thresholdStop)));

  const minutes = (key) => small(v[key], `rp-${key}`);
  const firstLow = minutes('AcdFirstLow');
  const firstHigh = minutes('AcdFirstHigh');
  const secondLow = minutes('AcdSecondLow');
  const secondHigh = minutes('AcdSecondHigh');
  const last = minutes('AcdLast');
  body.append(groupBox('ACD intervals in minutes:',
    row('1st', firstLow, '-', firstHigh), row('2nd', secondLow, '-', secondHigh), row('Last', last)));

  const rules = el('button', '', 'Extended Routing');
  rules.type = 'button';
  rules.id = 'rp-extended-routing';
  const countRules = async () => {
    const answer = await dialogRead('routing-priorities/rules');
    if (answer) rules.textContent = `Extended Routing (${answer.count})`;
  };
  rules.addEventListener('click', async () => {
    let module;
    try {
      module = await import('./rules.js');
    } catch {
      notice('Extended Routing Rules: not available in the web administration yet.', false);
      return;
    }
    await module.open();
    await countRules();
  });
  body.append(rules);

  const values = () => ({
    GeneralRoutingStrategy: strategy.value(),
    EnableAdvancedRouting: advanced.input.checked,
    criteria: {
      asr: { on: asr.box.input.checked, rank: asr.rank.value },
      acd: { on: acd.box.input.checked, rank: acd.rank.value, ascending: direction.value() === '1' },
      rssi: { on: rssi.box.input.checked && !rssi.box.input.disabled, rank: rssi.rank.value },
    },
    EnableVoIPProfileBasedRouting: basis.value() === '1',
    VoIPProfileName: profile.value,
    ActivateDayTimeSpecificPriority: daily.input.checked,
    StartTime: start.value,
    StopTime: stop.value,
    EnableThresholdCheck: check.input.checked,
    ActivateAsrThreshold: blockAsr.input.checked,
    ActivateAcdThreshold: blockAcd.input.checked,
    ActivateAsrThresholdReduce: reduceAsr.input.checked,
    ActivateAcdThresholdReduce: reduceAcd.input.checked,
    AsrThresholdValue: asrValue.value,
    AcdThresholdValue: acdValue.value,
    AsrThresholdReduceValue: asrReduce.value,
    AcdThresholdReduceValue: acdReduce.value,
    ThresholdReduceTo: reduceTo.value,
    ThresholdFromOneHour: upFor.value() === '1',
    TimeSpecificThreshold: timed.input.checked,
    ThresholdStartTime: thresholdStart.value,
    ThresholdStopTime: thresholdStop.value,
    AcdFirstLow: firstLow.value,
    AcdFirstHigh: firstHigh.value,
    AcdSecondLow: secondLow.value,
    AcdSecondHigh: secondHigh.value,
    AcdLast: last.value,
  });
  const ok = async () => !!(await submit('routing-priorities', values(), 'rp-'));
  const shown = modal('Routing Priorities', body, [['OK', true, ok], ['Cancel', false]]);
  countRules();
  return shown;
}
