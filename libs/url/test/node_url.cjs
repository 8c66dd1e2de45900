// Reads [{"input": text, "base": text or null}...] on standard input and
// writes, for each, what node's URL makes of it: null when it throws, else
// its getters.
'use strict';

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => (input += chunk));
process.stdin.on('end', () => {
  const out = JSON.parse(input).map(({ input, base }) => {
    let u;
    try {
      u = base == null ? new URL(input) : new URL(input, base);
    } catch (e) {
      return null;
    }
    const { href, protocol, username, password, host, hostname, port, pathname, search, hash,
            origin } = u;
    return { href, protocol, username, password, host, hostname, port, pathname, search, hash,
             origin };
  });
  process.stdout.write(JSON.stringify(out));
});
