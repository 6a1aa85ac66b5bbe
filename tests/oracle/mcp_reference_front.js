// The reference MCP server (@modelcontextprotocol/server-everything, its
// Streamable HTTP transport, unchanged) behind a small HTTPS front that
// serves the test CA's leaf, so the client under test reaches a real MCP
// server over TLS under a host name.
//   node mcp_reference_front.js <leaf.pem> <leaf.key>
// Prints "port <n>" once both listen; ends when its standard input closes.
"use strict";
const fs = require("node:fs");
const https = require("node:https");
const http = require("node:http");
const net = require("node:net");
const path = require("node:path");
const { spawn } = require("node:child_process");

const [cert, key] = process.argv.slice(2);

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function main() {
  const backendPort = await freePort();
  const entry = path.join(__dirname, "node_modules/@modelcontextprotocol/server-everything/dist/index.js");
  const backend = spawn(process.execPath, [entry, "streamableHttp"], {
    env: { ...process.env, PORT: String(backendPort) },
    stdio: ["ignore", "ignore", "pipe"],
  });
  const ready = new Promise((resolve, reject) => {
    let seen = "";
    backend.stderr.on("data", (chunk) => {
      seen += chunk;
      if (seen.includes("listening")) resolve();
    });
    backend.once("exit", (code) => reject(new Error("reference server exited " + code + ": " + seen)));
  });
  await ready;

  const front = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
    const upstream = http.request(
      { host: "127.0.0.1", port: backendPort, method: req.method, path: req.url, headers: req.headers },
      (reply) => {
        res.writeHead(reply.statusCode, reply.headers);
        reply.pipe(res);
      },
    );
    upstream.on("error", () => {
      res.writeHead(502);
      res.end();
    });
    req.pipe(upstream);
  });
  front.listen(0, "127.0.0.1", () => {
    process.stdout.write("port " + front.address().port + "\n");
  });
  const end = () => {
    backend.kill("SIGKILL");
    process.exit(0);
  };
  process.stdin.on("end", end);
  process.stdin.on("close", end);
  process.stdin.resume();
}

main().catch((error) => {
  process.stderr.write(String(error) + "\n");
  process.exit(1);
});
