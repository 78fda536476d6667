// Holds COUNT idle keep-alive HTTP/1.1 connections to URL, each after one
// answered GET, until the process is ended (which closes them all). Prints
// "ready" once every connection has its whole answer.
//   node hold.mjs http://127.0.0.1:PORT/health 2000
import net from 'node:net';

const url = new URL(process.argv[2]);
const count = Number(process.argv[3]);
const request = `GET ${url.pathname} HTTP/1.1\r\nHost: ${url.host}\r\n\r\n`;
const sockets = [];

function answered(text) {
  const end = text.indexOf('\r\n\r\n');
  if (end < 0) return false;
  const length = /\r\ncontent-length: *(\d+)/i.exec(text.slice(0, end));
  return length !== null && text.length >= end + 4 + Number(length[1]);
}

await new Promise((resolve, reject) => {
  let done = 0;
  for (let i = 0; i < count; i++) {
    const socket = net.connect(Number(url.port), url.hostname);
    let text = '';
    let finished = false;
    socket.setEncoding('latin1');
    socket.on('connect', () => socket.write(request));
    socket.on('data', (chunk) => {
      text += chunk;
      if (!finished && answered(text)) {
        finished = true;
        if (++done === count) resolve();
      }
    });
    socket.on('error', reject);
    socket.on('close', () => { if (!finished) reject(new Error('closed before its answer')); });
    sockets.push(socket);
  }
});
console.log('ready');
setInterval(() => {}, 1 << 30);
