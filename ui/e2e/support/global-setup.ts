import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export default function globalSetup(): void {
  const index = fileURLToPath(new URL('../../dist-preview/index.html', import.meta.url));
  if (!existsSync(index)) throw new Error(`no built page at ${index}: run "npm run build:preview" first`);
}
