import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import { catalogEndpoints, defaultRulesPack, sourceRoot } from './build/catalog.ts';

// Virtual modules with data read from the product's sources at build time.
function productData(): Plugin {
  const root = sourceRoot();
  const modules: Record<string, () => string> = {
    'virtual:default-http-rules': () => `export default ${JSON.stringify(defaultRulesPack(root))};`,
    'virtual:catalog-endpoints': () => `export default ${JSON.stringify(catalogEndpoints(root))};`,
  };
  return {
    name: 'vellastone-product-data',
    resolveId(id) {
      return id in modules ? '\0' + id : null;
    },
    load(id) {
      const key = id.startsWith('\0') ? id.slice(1) : '';
      return key in modules ? modules[key]() : null;
    },
  };
}

export default defineConfig({
  plugins: [productData()],
  build: {
    outDir: process.env.VS_WEB_OUT ?? 'dist',
    emptyOutDir: true,
    // The dashboard's content-security policy allows no inline script; the preload helper is not
    // needed by the browsers the UI targets.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    target: 'es2022',
    reportCompressedSize: false,
  },
  test: {
    include: ['src/**/*.test.ts', 'test/**/*.test.mjs'],
    environment: 'node',
  },
});
