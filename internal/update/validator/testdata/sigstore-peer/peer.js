// Signs and verifies update-manifest bundles with the Sigstore JavaScript libraries, so that
// the validator's tests meet an implementation other than their own.
//
//   node peer.js sign-message <key.pem> <artifact> [hint]          bundle JSON on stdout
//   node peer.js sign-dsse <key.pem> <subject-file> [name]        in-toto statement bundle on stdout
//   node peer.js verify <pub.pem> <bundle.json> <artifact>        "ok" or "fail: <reason>"
//
// Signing uses a local key: keyless signing and the transparency log need the network.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const { MessageSignatureBundleBuilder, DSSEBundleBuilder } = require('@sigstore/sign');
const { bundleToJSON, bundleFromJSON } = require('@sigstore/bundle');
const { Verifier, toSignedEntity, toTrustMaterial } = require('@sigstore/verify');

function keySigner(privatePem, hint) {
  const priv = crypto.createPrivateKey(privatePem);
  const pub = crypto.createPublicKey(priv).export({ type: 'spki', format: 'pem' });
  return {
    sign: async (data) => ({
      signature: crypto.sign('sha256', data, priv),
      key: { $case: 'publicKey', publicKey: pub, hint },
    }),
  };
}

async function main() {
  const [cmd, ...args] = process.argv.slice(2);
  if (cmd === 'sign-message') {
    const [keyFile, artifactFile, hint] = args;
    const builder = new MessageSignatureBundleBuilder({
      signer: keySigner(fs.readFileSync(keyFile), hint || ''),
      witnesses: [],
    });
    const bundle = await builder.create({ data: fs.readFileSync(artifactFile) });
    process.stdout.write(`${JSON.stringify(bundleToJSON(bundle))}\n`);
  } else if (cmd === 'sign-dsse') {
    const [keyFile, subjectFile, name] = args;
    const digest = crypto.createHash('sha256').update(fs.readFileSync(subjectFile)).digest('hex');
    const statement = {
      _type: 'https://in-toto.io/Statement/v1',
      subject: [{ name: name || 'manifest', digest: { sha256: digest } }],
      predicateType: 'https://corvane.invalid/update/v1',
      predicate: {},
    };
    const builder = new DSSEBundleBuilder({
      signer: keySigner(fs.readFileSync(keyFile), ''),
      witnesses: [],
    });
    const bundle = await builder.create({
      data: Buffer.from(JSON.stringify(statement)),
      type: 'application/vnd.in-toto+json',
    });
    process.stdout.write(`${JSON.stringify(bundleToJSON(bundle))}\n`);
  } else if (cmd === 'verify') {
    const [pubFile, bundleFile, artifactFile] = args;
    const key = crypto.createPublicKey(fs.readFileSync(pubFile));
    const trust = toTrustMaterial(
      { mediaType: '', tlogs: [], certificateAuthorities: [], ctlogs: [], timestampAuthorities: [] },
      () => ({ publicKey: key, validFor: () => true }),
    );
    const verifier = new Verifier(trust, { tlogThreshold: 0, ctlogThreshold: 0, timestampThreshold: 0 });
    try {
      const bundle = bundleFromJSON(JSON.parse(fs.readFileSync(bundleFile, 'utf8')));
      verifier.verify(toSignedEntity(bundle, fs.readFileSync(artifactFile)));
      process.stdout.write('ok\n');
    } catch (e) {
      process.stdout.write(`fail: ${e.message}\n`);
    }
  } else {
    process.stderr.write(`unknown command ${cmd}\n`);
    process.exit(2);
  }
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
