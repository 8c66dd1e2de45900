// A repository's folders and files as GitHub's contents endpoint serves
// them: GET /repos/{o}/{r}/contents/{path}?ref=, from scenario.code:
//
//   "code": {"o/r": {"default_branch": "main", "refs": {"main": {
//     "README.md": {"text": "hello"},          // a file of UTF-8 text
//     "logo.png": {"base64": "iVBO..."},        // a file of any bytes
//     "big.txt": {"size": 1000001, "fill": "a"},// size bytes of one character
//     "docs/guide.md": {"text": "..."},         // folders come from the paths
//     "empty": {"dir": true},                   // a folder with nothing in it
//     "many": {"files": 1000},                  // a folder of generated files
//     "link": {"symlink": "README.md"},         // followed to a file of the ref
//     "vendor/lib": {"submodule": "https://github.test/o/lib.git"},
//     "odd": {"raw": {...}}                     // this item as GitHub's answer
//   }}}}
//
// Content is base64 in lines of 60 characters; a file over 1 MiB comes with
// "content" "" and "encoding" "none", as GitHub answers. An unknown path or
// ref answers 404. scenario.switches (shared/switches.mjs) change answers.
import crypto from 'node:crypto';
import { switchable } from './shared/switches.mjs';

const api = 'https://api.github.test';
const web = 'https://github.test';
const inlineLimit = 1024 * 1024;

function bytesOf(spec) {
  if (typeof spec.text === 'string') return Buffer.from(spec.text, 'utf8');
  if (typeof spec.base64 === 'string') return Buffer.from(spec.base64, 'base64');
  if (typeof spec.size === 'number') return Buffer.alloc(spec.size, spec.fill || 'a');
  return Buffer.alloc(0);
}

function blobSha(bytes) {
  return crypto.createHash('sha1').update(`blob ${bytes.length}\0`).update(bytes).digest('hex');
}

// The tree of one ref: every path with its spec, folders made from the
// paths' prefixes, generated folders filled in.
function treeOf(refs, ref) {
  const given = refs[ref];
  if (!given) return null;
  const tree = new Map([['', { dir: true }]]);
  const addFolders = (p) => {
    const parts = p.split('/');
    for (let i = 1; i < parts.length; i++) {
      const f = parts.slice(0, i).join('/');
      if (!tree.has(f)) tree.set(f, { dir: true });
    }
  };
  for (const [p, spec] of Object.entries(given)) {
    addFolders(p);
    if (typeof spec.files === 'number') {
      tree.set(p, { dir: true });
      for (let i = 1; i <= spec.files; i++) {
        tree.set(`${p}/f${String(i).padStart(4, '0')}.txt`, { text: `file ${i}\n` });
      }
    } else {
      tree.set(p, spec);
    }
  }
  return tree;
}

function item(full, ref, p, spec, inListing) {
  const name = p.split('/').pop();
  const at = `${api}/repos/${full}/contents/${encodeURI(p)}?ref=${encodeURIComponent(ref)}`;
  if (spec.raw) return spec.raw;
  if (spec.dir) {
    const sha = blobSha(Buffer.from('tree ' + p));
    return { name, path: p, sha, size: 0, url: at, html_url: `${web}/${full}/tree/${ref}/${p}`,
      git_url: `${api}/repos/${full}/git/trees/${sha}`, download_url: null, type: 'dir' };
  }
  if (typeof spec.symlink === 'string') {
    const sha = blobSha(Buffer.from(spec.symlink));
    return { name, path: p, sha, size: spec.symlink.length, url: at, html_url: null,
      git_url: null, download_url: `${web}/${full}/raw/${ref}/${p}`, type: 'symlink',
      ...(inListing ? {} : { target: spec.symlink }) };
  }
  if (typeof spec.submodule === 'string') {
    const sha = blobSha(Buffer.from(spec.submodule));
    return inListing
      ? { name, path: p, sha, size: 0, url: at, html_url: null, git_url: null, download_url: null, type: 'file' }
      : { name, path: p, sha, size: 0, url: at, html_url: null, git_url: null, download_url: null,
          type: 'submodule', submodule_git_url: spec.submodule };
  }
  const bytes = bytesOf(spec);
  const out = { name, path: p, sha: blobSha(bytes), size: bytes.length, url: at,
    html_url: `${web}/${full}/blob/${ref}/${p}`, git_url: `${api}/repos/${full}/git/blobs/${blobSha(bytes)}`,
    download_url: `${web}/${full}/raw/${ref}/${p}`, type: 'file' };
  if (inListing) return out;
  if (bytes.length > inlineLimit) return { ...out, content: '', encoding: 'none' };
  const text = bytes.toString('base64');
  const lines = [];
  for (let i = 0; i < text.length; i += 60) lines.push(text.slice(i, i + 60));
  return { ...out, content: lines.map((l) => l + '\n').join(''), encoding: 'base64' };
}

function answer(repos, full, pathText, ref) {
  const repo = repos[full];
  if (!repo) return { status: 404, body: { message: 'Not Found' } };
  const at = ref ?? repo.default_branch ?? 'main';
  const tree = treeOf(repo.refs || {}, at);
  if (!tree) return { status: 404, body: { message: `No commit found for the ref ${at}` } };
  let p = pathText;
  let spec = tree.get(p);
  if (!spec) return { status: 404, body: { message: 'Not Found' } };
  // GitHub answers a link to a file of the same ref with that file.
  if (typeof spec.symlink === 'string') {
    const target = tree.get(spec.symlink);
    if (target && !target.dir && target.symlink === undefined) {
      p = spec.symlink;
      spec = target;
    }
  }
  if (!spec.dir) return { status: 200, body: item(full, at, p, spec, false) };
  const prefix = p === '' ? '' : p + '/';
  const listing = [];
  for (const [child, childSpec] of tree) {
    if (child === '' || !child.startsWith(prefix) || child.slice(prefix.length).includes('/')) continue;
    listing.push(item(full, at, child, childSpec, true));
  }
  return { status: 200, body: listing };
}

export function route(req, url, body, world) {
  const m = url.pathname.match(/^\/repos\/([^/]+)\/([^/]+)\/contents(?:\/(.*))?$/);
  if (!m || req.method !== 'GET' || !world.scenario.code) return null;
  let pathText;
  try {
    pathText = (m[3] || '').split('/').map(decodeURIComponent).join('/');
  } catch {
    return { status: 400, body: { message: 'Bad path' } };
  }
  const ref = url.searchParams.has('ref') ? url.searchParams.get('ref') : null;
  return switchable(req, url, world, () => answer(world.scenario.code, `${m[1]}/${m[2]}`, pathText, ref));
}
