import { dateZhCN, zhCN, type ConfigProviderProps, type GlobalThemeOverrides } from 'naive-ui'

/** The few places where the pages differ from the component library's default look. */
export const themeOverrides: GlobalThemeOverrides = {
  Checkbox: { borderRadius: '50%', boxShadowFocus: 'none' },
  Dialog: { borderRadius: '10px' },
  Dropdown: { padding: '14px 10px' },
  Input: { caretColor: 'unset', boxShadowFocus: 'none' },
}

/** Locale, date locale and overrides, shared by `UiProvider` and the page-wide services. */
export const uiConfig = {
  locale: zhCN,
  dateLocale: dateZhCN,
  themeOverrides,
} satisfies ConfigProviderProps

/** Default lifetime of success, information and warning messages. */
export const messageDuration = 3000
