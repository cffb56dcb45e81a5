// The link page's modules use Web Crypto as the Workers runtime and browsers give it, a global
// `crypto`; node gives that global only from 19 on (Debian 12's is 18). Imported before them.
import { webcrypto } from 'node:crypto';

globalThis.crypto ??= webcrypto;
