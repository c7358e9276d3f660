// One lint configuration for every TypeScript folder of the tree: the pages (frontend), the simulator
// (tools/simulator), the end-to-end tests (e2e) and the benchmarks' scripts (bench). Layout is
// Prettier's (.prettierrc.json); this file is about mistakes.
import js from '@eslint/js'
import globals from 'globals'
import tseslint from 'typescript-eslint'
import vue from 'eslint-plugin-vue'

export default tseslint.config(
  {
    ignores: [
      '**/node_modules/**',
      '**/dist/**',
      'build/**',
      'e2e/test-results/**',
      'e2e/playwright-report/**',
      'frontend/public/**',
    ],
  },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  ...vue.configs['flat/recommended'],
  {
    files: ['**/*.vue'],
    languageOptions: { parserOptions: { parser: tseslint.parser } },
  },
  {
    files: ['frontend/src/**'],
    languageOptions: { globals: globals.browser },
  },
  {
    // The bridge's page script, embedded into the host and run in the pages.
    files: ['backend/**/*.js'],
    languageOptions: { globals: globals.browser },
  },
  {
    files: [
      'frontend/tests/**',
      'frontend/*.ts',
      'frontend/*.js',
      'frontend/scripts/**',
      'tools/**',
      'e2e/**',
      'bench/**',
    ],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  {
    // The tests read JSON replies as they come; typing every reply would only restate it.
    files: ['tools/simulator/test/**'],
    rules: { '@typescript-eslint/no-explicit-any': 'off' },
  },
  {
    rules: {
      // Loose comparison only where a line says why (the NAS sends numbers or texts), and with null.
      eqeqeq: ['error', 'always', { null: 'ignore' }],
      // The views are named for the pages they are (Login, Connect).
      'vue/multi-word-component-names': 'off',
      // Unused names are mistakes, except those marked unused on purpose.
      '@typescript-eslint/no-unused-vars': [
        'error',
        { argsIgnorePattern: '^_', varsIgnorePattern: '^_', caughtErrors: 'none' },
      ],
      // Layout is Prettier's.
      'vue/max-attributes-per-line': 'off',
      'vue/singleline-html-element-content-newline': 'off',
      'vue/multiline-html-element-content-newline': 'off',
      'vue/html-self-closing': 'off',
      'vue/html-indent': 'off',
      'vue/html-closing-bracket-newline': 'off',
    },
  },
)
