// The setup dialogue of the real executable: on a first start in a terminal
// (a pseudo-terminal from util-linux `script`) and through the setup command.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { freePort, request, serverBin, tempDir } from './harness.mjs';

function env() {
  const out = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('PELMAR_')) out[k] = v;
  return out;
}

const shellQuote = (s) => `'${s.replaceAll("'", "'\\''")}'`;

// Runs the executable and answers each question when it is asked; `answers`
// pairs a text of the question with the keys to send. Resolves on exit.
function converse(child, answers, { until } = {}) {
  let output = '';
  let pos = 0;
  const pending = [...answers];
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`no end of the dialogue; output:\n${output}`));
    }, 60000);
    const onData = (chunk) => {
      output += chunk.toString();
      while (pending.length) {
        const at = output.indexOf(pending[0][0], pos);
        if (at < 0) break;
        pos = at + pending[0][0].length;
        child.stdin.write(pending.shift()[1]);
      }
      if (until && !pending.length && output.indexOf(until, pos) >= 0) until = null, resolve({ output, child });
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ output, code, pending });
    });
  });
}

test('a first start in a terminal asks, writes config.json and starts; setup runs the dialogue again', async () => {
  const dir = tempDir();
  const port = await freePort();
  const cmd = `exec ${shellQuote(serverBin)}`;
  const child = spawn('script', ['-qfec', cmd, '/dev/null'], { cwd: dir, env: env(), stdio: ['pipe', 'pipe', 'pipe'] });
  const answers = [
    ['Название сервера', 'Терминал\r'],
    ['Порт', `${port}\r`],
    ['Внешний IP', '\r'],
    ['Шифрование соединения', '\x1b[B\x1b[B\r'], // no TLS
    ['Сколько человек', '\r'],
    ['Предел одного файла', '\r'],
    ['Где хранить', '\r'],
    ['общем списке', '\r'],
    ['Владелец сервера', '\r'],
    ['Пароль владельца (для входа', '\r'],
    ['Запустить сервер сейчас?', '\r'],
  ];
  const started = await converse(child, answers, { until: 'PELMAR 0.10.0 «Терминал»' });
  assert.equal(started.code, undefined, started.output);
  const cfg = JSON.parse(fs.readFileSync(path.join(dir, 'config.json'), 'utf8'));
  assert.equal(cfg.name, 'Терминал');
  assert.equal(cfg.listen, `0.0.0.0:${port}`);
  assert.equal(cfg.tls, 'off');
  assert.match(cfg.ownerPassword, /^[0-9a-f]{24}$/);
  const health = await request(`http://127.0.0.1:${port}/healthz`);
  assert.equal(health.status, 200);
  // Ctrl+C on the terminal stops the server cleanly.
  const ended = new Promise((resolve) => child.on('exit', resolve));
  child.stdin.write('\x03');
  assert.equal(await ended, 0);

  // The setup command, this time through a pipe: numbered choices, and no start.
  const setup = spawn(serverBin, ['setup'], { cwd: dir, env: env(), stdio: ['pipe', 'pipe', 'pipe'] });
  const again = await converse(setup, [
    ['(Терминал)', 'Снова\n'],
    [`(${port})`, '\n'],
    ['Внешний IP', '\n'],
    ['3) Без TLS', '\n'],
    ['Сколько человек', '\n'],
    ['Предел одного файла', '\n'],
    ['Где хранить', '\n'],
    ['общем списке', '\n'],
    ['Владелец сервера', '\n'],
    ['1) Оставить прежний', '\n'],
    ['Запустить сервер сейчас?', '2\n'],
  ]);
  assert.equal(again.code, 0, again.output);
  const cfg2 = JSON.parse(fs.readFileSync(path.join(dir, 'config.json'), 'utf8'));
  assert.equal(cfg2.name, 'Снова');
  assert.equal(cfg2.ownerPassword, cfg.ownerPassword);
  assert.equal(cfg2.trustProxy, true);
  fs.rmSync(dir, { recursive: true, force: true });
});
