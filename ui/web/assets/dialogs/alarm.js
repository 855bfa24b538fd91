// "Alarm Settings": where alarm mails go and how they are sent, and a test mail sent with
// the values in the form. The stored password never reaches the page: the field shows a
// mask and only a newly typed password is sent.
import { el, field, textInput, checkBox, modal, messageBox, dialogRead, dialogChange } from '../kit.js';

const MASK = '\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function open() {
  const v = await dialogRead('alarm/settings');
  if (!v) return;
  const grid = el('div', 'form-grid');
  const to = field(grid, 'To:', textInput(v.mail_to), 'alarm-to');
  const server = field(grid, 'SMTP Server:', textInput(v.smtp_server), 'alarm-server');
  const originator = field(grid, 'SMTP Originator:', textInput(v.smtp_originator), 'alarm-originator');
  const login = checkBox('Login', v.login, 'alarm-login');
  grid.append(login.label);
  const username = field(grid, 'Username:', textInput(v.username), 'alarm-username');
  const password = el('input');
  password.type = 'password';
  password.autocomplete = 'new-password';
  password.placeholder = v.password_set ? MASK : '';
  field(grid, 'Password:', password, 'alarm-password');
  let passwordTyped = false;
  password.addEventListener('input', () => { passwordTyped = true; });
  const base64 = checkBox('Base64 Encoding', v.base64, 'alarm-base64');
  const sendMail = checkBox('Send Mail', v.send_mail, 'alarm-send-mail');
  grid.append(base64.label, sendMail.label);
  const status = el('div', 'wide');
  status.id = 'alarm-test-status';
  status.setAttribute('role', 'status');
  grid.append(status);
  const loginChanged = () => {
    username.disabled = !login.input.checked;
    password.disabled = !login.input.checked;
  };
  login.input.addEventListener('change', loginChanged);
  loginChanged();

  const form = () => {
    const values = {
      mail_to: to.value, smtp_server: server.value.trim(), smtp_originator: originator.value.trim(),
      login: login.input.checked, username: username.value, base64: base64.input.checked,
      send_mail: sendMail.input.checked,
    };
    if (passwordTyped) values.password = password.value;
    return values;
  };
  const save = async () => (await dialogChange('alarm/save', form())) !== null;
  // Keeps the dialog open: sends, waits for the outcome and shows it.
  let testing = false;
  const test = async () => {
    if (testing) return false;
    testing = true;
    status.textContent = 'Sending test mail...';
    try {
      const started = await dialogChange('alarm/test', form());
      if (!started) { status.textContent = ''; return false; }
      for (let i = 0; i < 600; ++i) {
        const outcome = await dialogRead('alarm/test', { id: String(started.test) });
        if (!outcome) { status.textContent = ''; return false; }
        if (outcome.done) {
          status.textContent = outcome.text;
          await messageBox(outcome.text, { error: !outcome.sent });
          return false;
        }
        await sleep(250);
      }
      status.textContent = '';
      return false;
    } finally {
      testing = false;
    }
  };
  const buttons = [['OK', true, save]];
  if (v.can_send) buttons.push(['Send test mail', null, test]);
  buttons.push(['Cancel', false]);
  await modal('Alarm Settings', grid, buttons);
}
