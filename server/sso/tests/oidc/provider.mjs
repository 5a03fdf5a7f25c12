// The OpenID Connect provider of the sign-in tests, on 127.0.0.1.
//
//   node provider.mjs <port> <state-dir>
//
// One confidential client ("quillbeck-test" with the secret in
// <state-dir>/client_secret) that must use PKCE with S256 and may redirect to
// /api/sso/callback on any loopback port. ID tokens are signed RS256 with a
// key made at start. The accounts are read from <state-dir>/accounts.json at
// every sign-in, so a test chooses the claims of the person it signs in:
//   { "<login>": { "sub": "...", "preferred_username": "...", "email": "...",
//                  "name": "...", "roles": [...], "groups": [...] }, ... }
// A login that is not listed signs in with the subject equal to the login and
// no further claims. The development login page accepts any password.
// Like an organisation's provider, it remembers a session and the consent
// given: a later sign-in of the same browser goes back to the server without
// showing a page. A test registers further clients as an administrator does
// at an organisation's provider, with POST <issuer>/reg (dynamic client
// registration): a web client whose redirect address is a server's https
// address, say.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import Provider, { interactionPolicy } from 'oidc-provider';

const port = Number(process.argv[2]);
const stateDir = process.argv[3];
const issuer = `http://127.0.0.1:${port}`;

const signingKey = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey.export({ format: 'jwk' });
signingKey.kid = crypto.randomBytes(8).toString('hex');
signingKey.use = 'sig';
signingKey.alg = 'RS256';

function readAccounts() {
  try {
    return JSON.parse(fs.readFileSync(path.join(stateDir, 'accounts.json'), 'utf8'));
  } catch {
    return {};
  }
}

// Native clients are asked to consent again at every sign-in; consent given
// once stands here, as most providers keep it.
const policy = interactionPolicy.base();
policy.get('consent').checks.remove('native_client_prompt');

const configuration = {
  clients: [{
    client_id: 'quillbeck-test',
    client_secret: fs.readFileSync(path.join(stateDir, 'client_secret'), 'utf8').trim(),
    application_type: 'native',
    redirect_uris: ['http://127.0.0.1/api/sso/callback', 'http://localhost/api/sso/callback'],
    grant_types: ['authorization_code'],
    response_types: ['code'],
    token_endpoint_auth_method: 'client_secret_post',
  }],
  pkce: { required: () => true, methods: ['S256'] },
  jwks: { keys: [signingKey] },
  cookies: { keys: [crypto.randomBytes(32).toString('hex')] },
  claims: {
    openid: ['sub'],
    profile: ['preferred_username', 'name', 'roles', 'groups'],
    email: ['email'],
  },
  // every claim of the granted scopes goes into the ID token itself
  conformIdTokenClaims: false,
  features: { devInteractions: { enabled: true }, registration: { enabled: true } },
  interactions: { policy },
  async findAccount(ctx, id) {
    const claims = { ...(readAccounts()[id] || {}) };
    if (!claims.sub) claims.sub = id;
    return { accountId: id, async claims() { return claims; } };
  },
};

const provider = new Provider(issuer, configuration);
provider.listen(port, '127.0.0.1', () => {
  fs.writeFileSync(path.join(stateDir, 'issuer'), issuer);
});
