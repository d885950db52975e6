// The web app against the real agent: the built `vantle run` driving the real Claude Code
// CLI, which talks to the fake model server. At a phone and a desktop size: create a
// session, see a reply stream in, answer a Bash permission prompt and a question, stop the
// agent, type a message while it is away and see it delivered exactly once when it is back,
// then approve a plan in a session made in plan mode.
// Screenshots of the main screens go to VANTLE_TEST_OUT/screenshots.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { kTest, newContext, watchConsole } from "./harness.mjs";
import { api, drawnOnce, failureReport, kWait, realAgentSuite, shots, until } from "./real_agent_support.mjs";

const suite = realAgentSuite();

const userTexts = (page) => page.messages
  .filter((m) => m.role === "user")
  .map((m) => (Array.isArray(m.content) ? m.content : []).map((b) => (b.type === "text" ? b.text : "")).join(""));

for (const [size, viewport] of [["phone", { width: 390, height: 844 }], ["desktop", { width: 1280, height: 800 }]]) {
  test(`${size}: real turns stream, ask for Bash, a question and a plan, and a message typed while the agent is away is delivered once`,
    { timeout: kTest }, async () => {
      let server = await suite.startAgent();
      const context = await newContext(suite.browser, { viewport, deviceScaleFactor: 1, hasTouch: size === "phone" });
      const page = await context.newPage();
      const errors = watchConsole(page);
      try {
      await page.goto(server.url + "/");

      await page.click("text=New");
      await page.selectOption(".sheet select >> nth=0", "demo");
      await page.fill(".sheet input[type=text]", "Real run");
      await page.click("text=Create session");
      await page.waitForSelector('.conv-title:has-text("Real run")');
      const sessions = await api(server, "GET", "/v2/sessions");
      const list = Array.isArray(sessions) ? sessions : sessions.sessions;
      const session = list.find((s) => s.title === "Real run");
      assert.ok(session, JSON.stringify(sessions));

      await page.fill("textarea[aria-label=Message]", "say hello");
      await page.click("[aria-label=Send]");
      await page.waitForSelector('.msg.assistant:has-text("Hello from the fake model.")');
      await page.screenshot({ path: path.join(shots, `real-${size}-reply.png`) });

      await page.fill("textarea[aria-label=Message]", "please [[bash:touch browser-ok.txt]]");
      await page.click("[aria-label=Send]");
      await page.waitForSelector('.prompt:has-text("Allow Bash?")');
      await page.screenshot({ path: path.join(shots, `real-${size}-permission.png`) });
      await page.click(".prompt >> text=Allow >> nth=-1");
      await page.waitForSelector('.msg.assistant:has-text("tool said")');
      assert.ok(fs.existsSync(path.join(server.env.VANTLE_PROJECTS_DIR, "demo", "browser-ok.txt")));
      await page.waitForSelector(".prompt", { state: "detached" });
      // As streamed, before any history refresh: the text before the tool call stays, the
      // call is drawn once, and the finished turn leaves no "working" label behind.
      await page.waitForSelector('.msg.assistant:has-text("Running it.")');
      await page.waitForFunction(() => ![...document.querySelectorAll(".msg-state")].some((e) => e.textContent.includes("working")));
      await drawnOnce(page, '.msg.assistant:has-text("touch browser-ok.txt")');
      await page.screenshot({ path: path.join(shots, `real-${size}-tool.png`) });

      await page.fill("textarea[aria-label=Message]", "pick one [[ask]]");
      await page.click("[aria-label=Send]");
      await page.waitForSelector(".prompt.question");
      await page.click('.option:has-text("Red")');
      await page.screenshot({ path: path.join(shots, `real-${size}-question.png`) });
      await page.click(".prompt >> text=Answer");
      await page.waitForSelector('.msg.assistant:has-text("tool said"):has-text("Red")');

      // The agent goes away; what is typed then waits in the outbox.
      await server.halt();
      await page.waitForSelector(".conversation .banner.warn");
      await page.fill("textarea[aria-label=Message]", "typed while away");
      await page.click("[aria-label=Send]");
      await page.waitForSelector('.msg.user:has-text("typed while away") .msg-state:has-text("offline · will send")');
      await page.screenshot({ path: path.join(shots, `real-${size}-offline.png`) });

      const fetched = [];
      page.on("request", (r) => { if (new URL(r.url()).pathname.endsWith("/messages")) fetched.push(new URL(r.url()).searchParams); });
      server = await suite.restart(server);
      await page.waitForSelector('.msg.assistant:has-text("Hello from the fake model.") >> nth=1');
      await page.waitForFunction(() => !document.querySelector(".msg-state") ||
        ![...document.querySelectorAll(".msg-state")].some((e) => e.textContent.includes("offline")), null, { timeout: kWait });
      await page.screenshot({ path: path.join(shots, `real-${size}-delivered.png`) });

      const history = await api(server, "GET", `/v2/sessions/${session.id}/messages?limit=50`);
      assert.deepEqual(userTexts(history), ["say hello", "please [[bash:touch browser-ok.txt]]", "pick one [[ask]]", "typed while away"]);
      await drawnOnce(page, '.msg.user:has-text("typed while away")');
      // Back online, the open conversation is brought up to date from its cached mark.
      await until(() => fetched.length > 0, "a history request after the restart");
      assert.ok(fetched.every((q) => q.get("rev") && Number(q.get("from")) > 0), fetched.map(String).join(" "));
      // A plan is only offered in plan mode: a second session made for it.
      if (size === "phone") await page.click('[aria-label="Back to sessions"]');
      await page.click("text=New");
      await page.selectOption(".sheet select >> nth=0", "demo");
      await page.getByLabel("Permissions").selectOption("plan");
      await page.fill(".sheet input[type=text]", "Plan run");
      await page.click("text=Create session");
      await page.waitForSelector('.conv-title:has-text("Plan run")');
      await page.fill("textarea[aria-label=Message]", "make a [[plan]]");
      await page.click("[aria-label=Send]");
      await page.waitForSelector(".prompt.plan");
      await page.screenshot({ path: path.join(shots, `real-${size}-plan.png`) });
      await page.click(".prompt >> text=Approve");
      await page.waitForSelector(".prompt", { state: "detached" });
      await page.waitForSelector('.msg.assistant:has-text("tool said")');
      await page.waitForSelector('.status:has-text("working")', { state: "detached" });
      // The plan went back untouched, so none went with the answer: the CLI takes its own
      // (this model server writes no plan file, so it has none) and never says the user
      // edited it.
      await drawnOnce(page, ".md:has-text(\"User has approved\")");
      assert.equal(await page.locator('.md:has-text("edited by user")').count(), 0);
      await page.screenshot({ path: path.join(shots, `real-${size}-plan-approved.png`) });

      // Only the outage's own network failures reach the console.
      const unexpected = errors.filter((e) => !/Failed to load resource|ERR_CONNECTION_REFUSED|EventSource/.test(e));
      assert.deepEqual(unexpected, [], server.log());
      } catch (e) {
        throw await failureReport(e, { page, server, errors, name: `real-${size}` });
      } finally {
        await context.close();
      }
    });
}
