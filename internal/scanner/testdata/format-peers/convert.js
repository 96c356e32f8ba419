// Reads each file named on the command line with an independent parser and prints one line per
// file: the file name, a tab, and the document as JSON (or "ERROR <message>").
'use strict';
const fs = require('fs');
const jsonc = require('jsonc-parser');
const yaml = require('js-yaml');
const toml = require('@iarna/toml');

function read(file) {
  const text = fs.readFileSync(file, 'utf8');
  const lower = file.toLowerCase();
  if (lower.endsWith('.yaml') || lower.endsWith('.yml')) return yaml.load(text);
  if (lower.endsWith('.toml')) return toml.parse(text);
  const errors = [];
  const value = jsonc.parse(text, errors, { allowTrailingComma: true, disallowComments: false });
  if (errors.length) throw new Error('jsonc error ' + jsonc.printParseErrorCode(errors[0].error) + ' at ' + errors[0].offset);
  return value;
}

for (const file of process.argv.slice(2)) {
  let out;
  try {
    out = JSON.stringify(read(file));
  } catch (e) {
    out = 'ERROR ' + String(e.message).split('\n')[0];
  }
  process.stdout.write(file + '\t' + out + '\n');
}
