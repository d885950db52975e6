import { test } from 'node:test';
import assert from 'node:assert/strict';
import { noticeFor, NoticeDeduper, VIBRATION } from './notices.js';
import { FakeClock } from './testing/fakes.js';

const ctx = { historyLive: true, openSessionId: 'open', sessionName: 'Fix tests', soundOff: false, hidden: true, native: true };

test('notice texts', () => {
  const cases = [
    ['turn_done', { sessionId: 'open', outcome: 'error', seq: 1 }, 'Stopped with an error'],
    ['turn_done', { sessionId: 'open', outcome: 'interrupted', seq: 1 }, 'Stopped'],
    ['turn_done', { sessionId: 'open', outcome: 'ok', seq: 1 }, 'Finished — your turn'],
    ['turn_done', { sessionId: 'open', seq: 1 }, 'Finished — your turn'],
    ['permission_request', { sessionId: 'open', toolName: 'AskUserQuestion' }, 'Has a question for you'],
    ['permission_request', { sessionId: 'open', toolName: 'ExitPlanMode' }, 'Plan ready for your review'],
    ['permission_request', { sessionId: 'open', toolName: 'ExitPlanModeV2' }, 'Plan ready for your review'],
    ['permission_request', { sessionId: 'open' }, 'Needs your approval'],
    ['permission_request', { sessionId: 'open', toolName: 'Bash' }, 'Needs approval: Bash'],
  ];
  for (const [name, data, body] of cases) assert.equal(noticeFor(name, data, ctx).notification.body, body, `${name} ${JSON.stringify(data)}`);
});

test('who gets what: no notice before the history is live, vibration only for other sessions, sound off', () => {
  assert.equal(noticeFor('turn_done', { sessionId: 'open' }, { ...ctx, historyLive: false }), null);
  assert.equal(noticeFor('stream', { sessionId: 'open' }, ctx), null);
  assert.equal(noticeFor('turn_done', { sessionId: 'open', seq: 2 }, ctx).vibrate, null);
  assert.deepEqual(noticeFor('turn_done', { sessionId: 'other', seq: 2 }, ctx).vibrate, VIBRATION);
  const quiet = noticeFor('turn_done', { sessionId: 'other', seq: 2 }, { ...ctx, soundOff: true });
  assert.equal(quiet.sound, false);
  assert.equal(quiet.vibrate, null);
  assert.equal(noticeFor('turn_done', { sessionId: 'open', seq: 2 }, { ...ctx, hidden: false }).notification, null);
  assert.equal(noticeFor('turn_done', { sessionId: 'open', seq: 2 }, { ...ctx, sessionName: '' }).notification.title, 'Vantle');
  assert.equal(noticeFor('turn_done', { sessionId: 's', seq: 42 }, ctx).id, 's:turn_done:42');
});

test('a turn notice repeated within 30 s is dropped; permission notices never are', () => {
  const clock = new FakeClock();
  const d = new NoticeDeduper(clock);
  const turn = noticeFor('turn_done', { sessionId: 's', seq: 5 }, ctx);
  assert.equal(d.admit(turn), true);
  clock.t += 29999;
  assert.equal(d.admit(turn), false);
  assert.equal(d.admit(noticeFor('turn_done', { sessionId: 's', seq: 6 }, ctx)), true);
  clock.t += 1;
  assert.equal(d.admit(turn), true);
  const perm = noticeFor('permission_request', { sessionId: 's', toolName: 'Bash' }, ctx);
  assert.equal(d.admit(perm), true);
  assert.equal(d.admit(perm), true);
});
