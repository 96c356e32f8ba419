// Reads a PAC script from the file named first and prints, for every further argument (a
// host name), one line "host<TAB>answer" as an independent PAC engine resolves it.
'use strict';
const fs = require('fs');
const { createPacResolver } = require('pac-resolver');
const { getQuickJS } = require('@tootallnate/quickjs-emscripten');

async function main() {
  const [file, ...hosts] = process.argv.slice(2);
  const script = fs.readFileSync(file, 'utf8');
  const find = createPacResolver(await getQuickJS(), script);
  for (const host of hosts) {
    const answer = await find('https://' + host + '/', host);
    process.stdout.write(host + '\t' + answer + '\n');
  }
}

main().catch((err) => {
  process.stderr.write(String(err && err.stack || err) + '\n');
  process.exit(2);
});
