// Login page: sends the password, the server sets the session cookie and the page goes on.
const form = document.getElementById('login');
const hint = document.getElementById('login-hint');
const error = document.getElementById('login-error');
const button = document.getElementById('login-button');

const info = await (await fetch('/api/login-info')).json();
if (info.loggedIn) location.replace('/');
if (!info.passwordSet) {
  hint.hidden = false;
  hint.textContent = 'No administrator password is set. Set one on the server with: ' +
    'echo \'<password>\' | ' + info.how + ' (it reads the password from standard input), then reload this page.';
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  error.textContent = '';
  button.disabled = true;
  try {
    const response = await fetch('/api/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ password: document.getElementById('password').value }),
    });
    if (response.ok) {
      location.replace('/');
      return;
    }
    const body = await response.json().catch(() => ({}));
    error.textContent = body.error === 'not set' ? 'No administrator password is set.'
      : response.status === 429 ? 'Too many login attempts; please try again in a moment.' : 'Wrong password.';
  } finally {
    button.disabled = false;
  }
});
