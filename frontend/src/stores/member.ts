import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { persistMembers, storedMembers } from './persistence'

/** The signed-in account, members in the order in which they are stored. */
export interface MemberRecord {
  avatar: unknown
  id: unknown
  mobile: unknown
  nickname: unknown
  /** The member token: sent unchanged as `Authorization` to the cloud service. */
  token: string
}

export const useMemberStore = defineStore(
  'member',
  () => {
    const member = ref<MemberRecord>()
    const token = computed(() => member.value?.token)

    function set(record: MemberRecord) {
      member.value = record
    }
    function clear() {
      member.value = undefined
    }

    return { member, token, set, clear }
  },
  { persist: persistMembers('member') },
)

/** The `token` that the `member` store of this page starts with, read before any application exists. */
export function storedMemberToken(): unknown {
  const { member } = storedMembers('member', 'member') as { member?: { token?: unknown } }
  return member?.token
}
