import { useState, type FormEvent } from 'react';
import { apiClient } from '../lib/api';
import { busyButton } from '../lib/busy';
import { navigate } from '../lib/router';
import { setToken, takeSessionExpired } from '../lib/token';

export function SignInScreen() {
  const [text, setText] = useState('');
  const [error, setError] = useState('');
  const [pending, setPending] = useState(false);
  const [expired] = useState(takeSessionExpired);
  const token = text.trim();
  const disabled = pending || token === '';

  async function onSubmit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    if (disabled) return;
    setError('');
    setPending(true);
    try {
      const reply = await apiClient.verifyToken(token);
      if (reply.ok === true) {
        setToken(token);
        navigate('/');
      } else {
        setError('Invalid token.');
      }
    } catch {
      setError('Could not reach server.');
    } finally {
      setPending(false);
    }
  }

  return (
    <div className="flex min-h-screen items-center justify-center bg-page p-4">
      <div className="w-full max-w-sm">
        <h1 className="text-2xl font-bold text-fg">Tarnwick</h1>
        <p className="mt-1 mb-8 text-sm text-soft">Enter your access token to continue.</p>
        {expired && (
          <p role="status" className="-mt-4 mb-6 text-sm text-warn">
            Session expired: the server no longer accepts the saved token.
          </p>
        )}
        <form className="flex flex-col gap-4" onSubmit={onSubmit}>
          <input
            type="password"
            required
            autoFocus
            autoComplete="current-password"
            aria-label="Access token"
            placeholder="Bearer token"
            value={text}
            onChange={(e) => setText(e.target.value)}
            className="w-full rounded-lg border border-field bg-card px-4 py-2.5 text-fg placeholder:text-soft focus:ring-2 focus:ring-indigo-500 focus:outline-none"
          />
          {error !== '' && (
            <p role="alert" className="text-sm text-bad">
              {error}
            </p>
          )}
          <button
            type="submit"
            disabled={token === ''}
            {...busyButton(pending)}
            className="w-full rounded-lg bg-indigo-600 py-2.5 font-medium text-white transition-colors duration-150 enabled:not-aria-disabled:hover:bg-indigo-500 disabled:opacity-50 aria-disabled:opacity-50"
          >
            {pending ? 'Checking…' : 'Sign in'}
          </button>
        </form>
        <p data-testid="token-hint" className="mt-6 text-xs leading-5 text-soft">
          The token is <code className="font-mono text-fg">server.token</code> in{' '}
          <code className="font-mono text-fg">/etc/tarnwick/tarnwick.toml</code> (
          <code className="font-mono text-fg">grep ^token /etc/tarnwick/tarnwick.toml</code> shows it), or the one{' '}
          <code className="font-mono text-fg">tarnwick --generate-token</code> printed.
        </p>
      </div>
    </div>
  );
}
