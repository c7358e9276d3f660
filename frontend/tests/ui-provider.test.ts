// UiProvider: locale, theme overrides and providers around a screen.
import { mount } from '@vue/test-utils'
import { NCheckbox, NEmpty, NInput, useDialog, useMessage } from 'naive-ui'
import { describe, expect, it, onTestFinished } from 'vitest'
import { defineComponent, h } from 'vue'
import UiProvider from '@/components/UiProvider.vue'

describe('UiProvider', () => {
  it('gives its content Chinese texts, the theme overrides and message and dialog services', () => {
    let services: unknown[] = []
    const Content = defineComponent({
      setup() {
        services = [useMessage(), useDialog()]
        return () => [h(NEmpty), h(NInput), h(NCheckbox)]
      },
    })
    const wrapper = mount(UiProvider, { slots: { default: () => h(Content) } })
    onTestFinished(() => wrapper.unmount())

    expect(services.every(Boolean)).toBe(true)
    expect(wrapper.find('.n-empty').text()).toBe('无数据')
    const input = wrapper.find('.n-input').attributes('style')
    expect(input).toContain('--n-caret-color: unset')
    expect(input).toContain('--n-box-shadow-focus: none')
    const checkbox = wrapper.find('.n-checkbox').attributes('style')
    expect(checkbox).toContain('--n-border-radius: 50%')
    expect(checkbox).toContain('--n-box-shadow-focus: none')
  })
})
