// Loads the page's own logic (src/ui/src/logic.ts) for node's test runner: compiled with the
// esbuild that the page's build already installs, imported from a data: URL.

import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const SOURCE_DIR =
  process.env.TARNWICK_SOURCE_DIR || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const UI_DIR = path.join(SOURCE_DIR, 'src', 'ui');

export async function loadPageLogic() {
  const require = createRequire(path.join(UI_DIR, 'package.json'));
  const esbuild = require('esbuild');
  const file = path.join(UI_DIR, 'src', 'logic.ts');
  const { code } = await esbuild.transform(fs.readFileSync(file, 'utf8'), {
    loader: 'ts',
    format: 'esm',
    target: 'node18',
    sourcefile: file,
  });
  return import(`data:text/javascript;base64,${Buffer.from(code).toString('base64')}`);
}
