// Folder operations on the NAS run as tasks; the pages poll their status until they end.
import { showPersistentError } from '@/ui/services'
import { deviceGet, sleep } from './device'

interface TaskStatus {
  status?: unknown
  errs?: unknown
}

/** Seconds between two status queries of a running task. */
export const taskPollSeconds = 1

/**
 * Resolves when the task has ended well. Rejects when it ended with errors (the first is shown as
 * an error that stays) or when a status query fails (the client has shown that).
 */
export async function waitForTask(taskId: unknown): Promise<void> {
  for (;;) {
    const reply = (await deviceGet<TaskStatus | undefined>(`/filemanager/task/status?id=${String(taskId)}`)) ?? {}
    if (reply.status === 0) {
      await sleep(taskPollSeconds)
      continue
    }
    if (Array.isArray(reply.errs) && reply.errs.length > 0) {
      const first = String(reply.errs[0])
      showPersistentError(first)
      throw first
    }
    return
  }
}
