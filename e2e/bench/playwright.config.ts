import { defineConfig } from '@playwright/test'
import base from '../playwright.config'

// The overlay measurements: the end-to-end project's browser settings, its own folder, no time limit
// of the test kind (the measurements bound themselves).
export default defineConfig({
  ...base,
  testDir: '.',
  testMatch: '*.bench.ts',
  timeout: 15 * 60_000,
  outputDir: '../test-results/bench',
})
