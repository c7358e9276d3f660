import type { Config } from 'tailwindcss'

export default {
  content: ['./*.html', './src/**/*.{vue,ts}'],
  // Naive UI styles its own components; Tailwind's reset would override them (button backgrounds).
  corePlugins: { preflight: false },
  theme: { extend: {} },
  plugins: [],
} satisfies Config
