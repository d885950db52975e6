#!/usr/bin/env node
// acp_api_key_first.js: runs the ACP agent named by ACP_AGENT (its arguments dropped) and
// passes every line through unchanged, except the agent's reply to "initialize", whose
// login methods that read a key from the environment are moved to the front. An agent
// that offers a browser login first would otherwise be asked for that one, which no test
// can complete. With ACP_NO_LOGIN=1 no login method is offered at all: an agent whose key
// is in its environment needs none, while the one it offers cannot complete.
'use strict';
const { spawn } = require('child_process');
const readline = require('readline');

const agent = spawn(process.env.ACP_AGENT, [], { stdio: ['pipe', 'pipe', 'inherit'] });
process.stdin.pipe(agent.stdin);
agent.stdin.on('error', () => {});

function keyFirst(line) {
  let msg;
  try { msg = JSON.parse(line); } catch (e) { return line; }
  const methods = msg && msg.result && msg.result.authMethods;
  if (!Array.isArray(methods)) return line;
  const fromEnv = (m) => m && m.type === 'env_var';
  msg.result.authMethods =
    process.env.ACP_NO_LOGIN === '1' ? [] : methods.filter(fromEnv).concat(methods.filter((m) => !fromEnv(m)));
  return JSON.stringify(msg);
}

readline.createInterface({ input: agent.stdout, crlfDelay: Infinity })
  .on('line', (line) => process.stdout.write(keyFirst(line) + '\n'));
agent.on('close', (code, signal) => process.exit(signal ? 1 : code));
