// "Configure Callvane": the routing database connection, the RADIUS and SIP ports, the SIP
// response codes and the gateway system's database connection. Changes take effect after a
// restart (the server says so).
import { el, modal, field, textInput, dialogRead } from '../kit.js';
import { secretInput, groupBox, grid, submit } from './forms.js';

const DB_FIELDS = [['Name:', 'Name'], ['User:', 'User'], ['Password:', 'Password'], ['Host:', 'Host'], ['Port:', 'Port']];

function databaseGrid(values, prefix, idPrefix) {
  const inputs = {};
  const node = grid();
  for (const [label, key] of DB_FIELDS) {
    const name = prefix + key;
    const input = key === 'Password' ? secretInput(values[name]) : textInput(values[name]);
    inputs[name] = field(node, label, input, idPrefix + name);
  }
  return { node, inputs };
}

async function ostraSettings(values) {
  const { node, inputs } = databaseGrid(values, 'OstraDB', 'ostra-');
  const taken = await modal('Ostra Database Settings', node, [['OK', true], ['Cancel', false]]);
  if (taken) for (const [name, input] of Object.entries(inputs)) values[name] = input.value;
}

const POSITIVE = [['Routing redirect:', 'Redirect'], ['Acknowledge:', 'OK']];
const NEGATIVE = [
  ['Authentication required:', 'Unauthorized'], ['Wrong username / password:', 'WrongUserPassword'],
  ['Unknown carrier:', 'UnknownCarrier'], ['No free channels:', 'NoFreeChannel'],
  ['Not implemented:', 'NotImplemented'], ['Unknown iMNP code:', 'UnknownImnpCode'],
  ['iMNP connection error:', 'LostImnpConnection'], ['Database error:', 'DatabaseError'],
  ['Unknown customer prefix:', 'UnknownCustomerPrefix'], ['Unknown request:', 'UnknownRequest'],
  ['Reject source IP:', 'RejectSourceIp'], ['Loop detected:', 'LoopDetected'], ['Unknown error:', 'Unknown'],
];

export async function sipResponseCodes() {
  const data = await dialogRead('sip-response-codes');
  if (!data) return;
  const byName = Object.fromEntries(data.entries.map((entry) => [entry.name, entry]));
  const inputs = {};
  const codeGrid = (rows) => {
    const node = el('div', 'form-grid code-grid');
    node.style.gridTemplateColumns = 'auto 5em auto';
    for (const [label, name] of rows) {
      const entry = byName[name];
      const input = field(node, label, textInput(entry.code), `sip-${name}`);
      input.size = 5;
      inputs[name] = input;
      node.append(el('span', 'default-code', `Default: ${entry.default}`));
    }
    return node;
  };
  const body = el('div');
  body.append(groupBox('Positive SIP response codes', codeGrid(POSITIVE)),
    groupBox('Negative SIP response codes', codeGrid(NEGATIVE)));
  const check = async () => {
    const codes = Object.fromEntries(Object.entries(inputs).map(([name, input]) => [name, input.value]));
    return !!(await submit('sip-response-codes', codes, 'sip-'));
  };
  await modal('SIP response codes', body, [['OK', true, check], ['Cancel', false]]);
}

export async function open() {
  const values = await dialogRead('configure');
  if (!values) return;
  const routing = databaseGrid(values, 'RedeZidadorDB', 'cfg-');
  const radius = grid();
  const ports = {};
  ports.RadiusAuthenticationPort = field(radius, 'Authentication Port:', textInput(values.RadiusAuthenticationPort), 'cfg-RadiusAuthenticationPort');
  ports.RadiusAccountingPort = field(radius, 'Accounting Port:', textInput(values.RadiusAccountingPort), 'cfg-RadiusAccountingPort');
  const sip = grid();
  const listen = el('span', 'inline');
  const sipPort = textInput(values.SipUdpPort);
  sipPort.id = 'cfg-SipUdpPort';
  listen.append(sipPort, el('span', '', ' (UDP and TCP)'));
  const sipLabel = el('label', '', 'Listen Port:');
  sipLabel.htmlFor = 'cfg-SipUdpPort';
  sip.append(sipLabel, listen);
  ports.SipUdpPort = sipPort;

  const body = el('div');
  body.append(groupBox('Database', routing.node), groupBox('RADIUS', radius), groupBox('SIP', sip));
  const collect = () => {
    for (const [name, input] of Object.entries({ ...routing.inputs, ...ports })) values[name] = input.value;
    return values;
  };
  const openCodes = async () => { await sipResponseCodes(); return false; };
  const openOstra = async () => { await ostraSettings(values); return false; };
  const ok = async () => !!(await submit('configure', collect(), 'cfg-'));
  await modal('Configure Callvane', body, [
    ['OK', true, ok], ['Response codes', null, openCodes], ['Ostra database settings', null, openOstra], ['Cancel', false],
  ]);
}
