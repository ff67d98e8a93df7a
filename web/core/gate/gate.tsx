// The start gate: recovery, invitation, frame or sign-in, first match wins.
import { lazy, Suspense, useState } from 'react';
import { useSessionState } from '../session';
import { Spinner } from '../../lib/ui/ui';
import SignIn from './sign-in';

const Recovery = lazy(() => import('./recovery'));
const Invitation = lazy(() => import('./invitation'));
const Frame = lazy(() => import('../frame/frame'));

export default function Gate() {
  const { ready, session, recovery } = useSessionState();
  const [inviteToken, setInviteToken] = useState(() => new URLSearchParams(location.search).get('einladung'));

  if (!ready) return <Spinner page />;
  let screen;
  if (recovery) screen = <Recovery />;
  else if (inviteToken) screen = <Invitation token={inviteToken} onDone={() => setInviteToken(null)} />;
  else if (session) screen = <Frame key={session.user.id} session={session} />;
  else screen = <SignIn />;
  return <Suspense fallback={<Spinner page />}>{screen}</Suspense>;
}
