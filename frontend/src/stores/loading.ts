import { defineStore } from 'pinia'
import { ref } from 'vue'

/** Set while the console waits for something; the shell shows the spinner overlay meanwhile. */
export const useLoadingStore = defineStore('loading', () => {
  const loading = ref(false)

  function start() {
    loading.value = true
  }
  function end() {
    loading.value = false
  }

  return { loading, start, end }
})
