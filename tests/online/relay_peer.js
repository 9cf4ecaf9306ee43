// A WebSocket relay for tests, on 127.0.0.1 only, plain or TLS.
//
//   node relay_peer.js --key KEY [--cert cert.pem --certkey key.pem]
//
// It accepts "/{station}/source" with "Authorization: Bearer KEY" and the quorvine user agent,
// answers 403 to any other key, and answers 500 with a body for two special stations ("busy" with
// the body "  busy  ", "blank" with an all-space body). Every event goes to stdout as one JSON line;
// commands come in on stdin as JSON lines: {"cmd":"send","text":"..."} sends a text message to the
// open links, {"cmd":"close","code":4000,"reason":"..."} or {"cmd":"close"} closes them,
// {"cmd":"stall"} stops reading from them (the client's writes then back up), {"cmd":"big","bytes":N}
// sends a text message of N bytes, {"cmd":"raw","hex":"..."} writes bytes that are no frame at all
// straight to the connection. Every command is
// answered by a "done" event once carried out, after every event that came before it.
'use strict';
const http = require('http');
const https = require('https');
const fs = require('fs');
const readline = require('readline');
const { WebSocketServer } = require('ws');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].slice(2)] = process.argv[i + 1];
const emit = (ev) => process.stdout.write(JSON.stringify(ev) + '\n');

const server = args.cert
  ? https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.certkey) })
  : http.createServer();
server.on('request', (req, res) => { res.writeHead(404); res.end(); });
server.on('tlsClientError', (err) => emit({ ev: 'tls_error', message: String(err.message) }));

const wss = new WebSocketServer({ noServer: true });
const links = new Set();
let next_id = 1;

function refuse(socket, status, reason, body) {
  socket.end(`HTTP/1.1 ${status} ${reason}\r\nConnection: close\r\nContent-Type: text/plain\r\n` +
             `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
}

server.on('upgrade', (req, socket, head) => {
  const m = /^\/([a-z0-9]+)\/source$/.exec(req.url);
  const station = m ? m[1] : null;
  const auth_ok = req.headers['authorization'] === `Bearer ${args.key}`;
  emit({ ev: 'upgrade', path: req.url, host: req.headers['host'], agent: req.headers['user-agent'] || '', auth_ok,
         ws_key: req.headers['sec-websocket-key'] || '', time: Date.now() });
  if (!station) return refuse(socket, 404, 'Not Found', 'no such path');
  if (station === 'busy') return refuse(socket, 500, 'Internal Server Error', '  busy  ');
  if (station === 'blank') return refuse(socket, 500, 'Internal Server Error', '   ');
  if (!auth_ok) return refuse(socket, 403, 'Forbidden', 'station taken');
  wss.handleUpgrade(req, socket, head, (ws) => {
    const id = next_id++;
    links.add(ws);
    emit({ ev: 'open', id });
    ws.on('message', (data, binary) => {
      if (binary) emit({ ev: 'binary', id, hex: Buffer.from(data).toString('hex') });
      else emit({ ev: 'text', id, text: data.toString() });
    });
    ws.on('close', (code, reason) => { links.delete(ws); emit({ ev: 'close', id, code, reason: reason.toString() }); });
  });
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const cmd = JSON.parse(line);
  for (const ws of links) {
    if (cmd.cmd === 'send') ws.send(cmd.text);
    if (cmd.cmd === 'close') cmd.code === undefined ? ws.close() : ws.close(cmd.code, cmd.reason);
    if (cmd.cmd === 'stall') ws.pause();
    if (cmd.cmd === 'big') ws.send('x'.repeat(cmd.bytes));
    if (cmd.cmd === 'raw') ws._socket.write(Buffer.from(cmd.hex, 'hex'));
  }
  emit({ ev: 'done', cmd: cmd.cmd });
});
process.stdin.on('end', () => process.exit(0));

server.listen(0, '127.0.0.1', () => emit({ ev: 'listening', port: server.address().port }));
