// The web app's screens against the real agent (the built `vantle run` with the real Claude
// Code CLI and the fake model server), at a phone and a desktop size: a reply that streams
// and leaves the reader at the bottom, Stop with the CLI's interrupt marker shown as a notice
// and the cut-off reply marked, a plan card filled from the CLI's tool call, the files sheet
// with an HTML file through the signed view link and a CSV file as a table, the diff and
// commit log, Settings with the build label, dark mode, and no console error anywhere.
// Screenshots go to VANTLE_TEST_OUT/screenshots.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { kTest, newContext, watchConsole } from './harness.mjs';
import { failureReport, realAgentSuite, shots } from './real_agent_support.mjs';

const suite = realAgentSuite();

async function create(page, size, name, mode) {
  if (size === 'phone' && await page.locator('[aria-label="Back to sessions"]').isVisible()) await page.click('[aria-label="Back to sessions"]');
  await page.click('text=New');
  await page.selectOption('.sheet select >> nth=0', 'demo');
  if (mode) await page.getByLabel('Permissions').selectOption(mode);
  await page.fill('.sheet input[type=text]', name);
  await page.click('text=Create session');
  await page.waitForSelector(`.conv-title:has-text("${name}")`);
}

async function send(page, text) {
  await page.fill('textarea[aria-label=Message]', text);
  await page.click('[aria-label=Send]');
}

for (const [size, viewport] of [['phone', { width: 390, height: 844 }], ['desktop', { width: 1280, height: 800 }]]) {
  test(`${size}: every screen against the real agent`, { timeout: kTest }, async () => {
    const server = await suite.startAgent();
    const demo = path.join(server.env.VANTLE_PROJECTS_DIR, 'demo');
    fs.writeFileSync(path.join(demo, 'chart.html'), '<!doctype html><html><body><p id="viz">a chart</p></body></html>\n');
    fs.writeFileSync(path.join(demo, 'data.csv'), 'city,people\nOslo,700000\nBergen,290000\n');
    const context = await newContext(suite.browser, { viewport, deviceScaleFactor: 1, hasTouch: size === 'phone', colorScheme: size === 'phone' ? 'dark' : 'light' });
    const page = await context.newPage();
    const errors = watchConsole(page);
    try {
      await page.goto(server.url + '/');
      await page.waitForSelector('.conn-dot.connected');
      await page.screenshot({ path: path.join(shots, `walk-${size}-list.png`) });
      await create(page, size, 'Walk');

      // A long reply streams; the reader at the bottom stays there after it.
      await send(page, 'a [[slow]] one');
      await page.waitForSelector('.msg.assistant.streaming');
      await page.screenshot({ path: path.join(shots, `walk-${size}-streaming.png`) });
      await page.waitForSelector('.status-working', { state: 'detached' });
      await page.waitForFunction(() => !document.querySelector('.msg.streaming'));
      await page.waitForFunction(() => { const el = document.querySelector('.messages'); return el.scrollHeight - el.scrollTop - el.clientHeight < 4; });

      // Stop: the CLI's marker is a notice, not the user's words; the reply says stopped.
      await send(page, 'another [[slow]] one');
      await page.waitForSelector('.msg.assistant.streaming:has-text("slow")');
      await page.click('[aria-label=Stop]');
      await page.waitForSelector('.notice-row.interrupt');
      await page.waitForSelector('.msg-footer:has-text("stopped")');
      assert.equal(await page.locator('.msg.user:has-text("Request interrupted")').count(), 0);
      await page.screenshot({ path: path.join(shots, `walk-${size}-stopped.png`) });

      // Files: an HTML file through the signed view link, a CSV file as a table, the diff
      // and the commit log.
      await page.click('[aria-label="Session settings"]');
      await page.click('text=Files and changes');
      await page.click('.file-row:has-text("chart.html")');
      await page.frameLocator('iframe.view-frame').locator('#viz:has-text("a chart")').waitFor();
      // The frame's page is asked for the app's theme, which its own origin does not reach.
      const theme = await page.evaluate(() => document.documentElement.dataset.theme);
      assert.match(await page.getAttribute('iframe.view-frame', 'src'), new RegExp(`/v2/sessions/[^/]+/view/[^/]+/chart\\.html\\?theme=${theme}$`));
      await page.screenshot({ path: path.join(shots, `walk-${size}-html.png`) });
      await page.click('.file-view .link >> nth=0');
      await page.click('.file-row:has-text("data.csv")');
      await page.waitForSelector('.table-view th:has-text("city")');
      await page.screenshot({ path: path.join(shots, `walk-${size}-csv.png`) });
      await page.click('.tabs >> text=Changes');
      await page.waitForSelector('.sheet :is(.diff-view, p:has-text("No uncommitted changes"), .error-text)');
      await page.click('.tabs >> text=History');
      await page.waitForSelector('.sheet :is(.commits, p:has-text("No commits"), .error-text)');
      assert.equal(await page.locator('.sheet .error-text:has-text("reading")').count(), 0);
      await page.screenshot({ path: path.join(shots, `walk-${size}-log.png`) });
      await page.click('.tabs >> text=Documents');
      await page.waitForSelector('.sheet :is(.file-list, .error-text)');
      await page.keyboard.press('Escape');

      // A plan, asked for the way the CLI asks (an empty input): the card shows it.
      await create(page, size, 'Walk plan', 'plan');
      await send(page, 'make a [[plan]]');
      await page.waitForSelector('.prompt.plan .plan-body:has-text("do it")');
      await page.screenshot({ path: path.join(shots, `walk-${size}-plan.png`) });
      await page.click('.prompt >> text=Edit');
      assert.match(await page.inputValue('.plan-edit'), /^# Plan\n1\. do it/);
      await page.click('.prompt >> text=Approve');
      await page.waitForSelector('.prompt', { state: 'detached' });

      // Settings: the build label the agent put into the page.
      if (size === 'phone') await page.click('[aria-label="Back to sessions"]');
      await page.click('[aria-label=Settings]');
      await page.waitForSelector('.build-label');
      await page.screenshot({ path: path.join(shots, `walk-${size}-settings.png`) });
      await page.keyboard.press('Escape');
      assert.deepEqual(errors, [], server.log());
    } catch (e) {
      throw await failureReport(e, { page, server, errors, name: `walk-${size}` });
    } finally {
      await context.close();
    }
  });
}
