// Logs in with the official Node.js Snowflake driver, runs the given statements and closes the
// session, so that the emulator is held to what a real client expects of the service.
//
//   node check.js '<connection options as JSON>' 'SELECT 1' ...
//
// Prints one JSON line: {"ok": true, "rows": [[...rows of statement 1...], ...]}, or
// {"ok": false, "stage": "connect"|"execute"|"destroy", "code": ..., "message": ...}.
'use strict';

const snowflake = require('snowflake-sdk');

snowflake.configure({ logLevel: 'OFF' });

function fail(stage, err) {
  console.log(JSON.stringify({
    ok: false, stage, code: err && err.code, message: err && err.message,
  }));
  process.exit(1);
}

function execute(connection, sqlText) {
  return new Promise((resolve, reject) => {
    connection.execute({
      sqlText,
      complete: (err, _stmt, rows) => (err ? reject(err) : resolve(rows)),
    });
  });
}

async function main() {
  const options = JSON.parse(process.argv[2]);
  const connection = snowflake.createConnection(options);
  await new Promise((resolve) => {
    connection.connect((err) => (err ? fail('connect', err) : resolve()));
  });
  const results = [];
  for (const sqlText of process.argv.slice(3)) {
    try {
      results.push(await execute(connection, sqlText));
    } catch (err) {
      fail('execute', err);
    }
  }
  await new Promise((resolve) => {
    connection.destroy((err) => (err ? fail('destroy', err) : resolve()));
  });
  console.log(JSON.stringify({ ok: true, rows: results }));
}

main().catch((err) => fail('script', err));
