// The SMB screens' rules that are plain logic: default mount point name, account and password
// rules, the two truth rules, the share lists and the hidden password.
import { describe, expect, it } from 'vitest'
import {
  accountProblem,
  addShareProblem,
  compatibilityOf,
  defaultMountName,
  hiddenPassword,
  isSwitchedOn,
  passwordRule,
  shareAddress,
  sharesOfKind,
} from '@/views/smb/rules'

describe('default mount point name', () => {
  it.each([
    ['/移动硬盘 1', '移动硬盘1'],
    ['/USB1/Photo-Backup_2024', 'PhotoBacku'],
    ['/我的文件/photos', 'photos'],
    ['/我的文件/a.b,c!d（全角）【x】', 'abcd全角x'],
    ['/root/ \u3000 ', ''],
    ['/root/abcdefghijKLM', 'abcdefghij'],
    // Ten code units would end inside the emoji's surrogate pair; the lone half is dropped.
    ['/root/123456789😀x', '123456789'],
    ['/root/12345678😀x', '12345678😀'],
    ['no slash', 'noslash'],
  ])('%j gives %j', (selectionName, expected) => {
    expect(defaultMountName(selectionName)).toBe(expected)
  })
})

describe('password rule', () => {
  it.each([
    ['abcd1234', true],
    ['A'.repeat(32), true],
    ['abc1234', false], // 7
    ['a'.repeat(33), false],
    ['abcd 1234', false],
    ['abcd_1234', false],
    ['abcdé1234', false],
    ['', false],
  ])('%j passes: %s', (password, ok) => {
    expect(passwordRule.test(password)).toBe(ok)
  })
})

describe('account and password, account first', () => {
  const good = 'abcd1234'
  it.each([
    ['a1', good, undefined],
    ['Z', good, undefined],
    ['a' + '1'.repeat(31), good, undefined],
    ['a' + '1'.repeat(32), good, '请设置正确的账号名称'],
    ['1a', good, '请设置正确的账号名称'],
    ['a_b', good, '请设置正确的账号名称'],
    ['', good, '请设置正确的账号名称'],
    ['a1', 'short', '请设置正确的密码'],
    ['1a', 'short', '请设置正确的账号名称'],
  ])('account %j, password %j: %j', (account, password, problem) => {
    expect(accountProblem(account, password)).toBe(problem)
  })
})

describe('add dialog checks, folder first', () => {
  it.each([
    [undefined, 'name', '请选择文件夹'],
    [undefined, '', '请选择文件夹'],
    [{ path: '/mnt/usb1', name: '/USB1' }, '', '请设置挂载点名称'],
    [{ path: '/mnt/usb1', name: '/USB1' }, ' ', undefined],
  ])('folder %j, name %j: %j', (folder, name, problem) => {
    expect(addShareProblem(folder, name)).toBe(problem)
  })
})

describe('truth rules', () => {
  it.each([
    [1, 'on'],
    ['1', 'on'],
    [true, 'on'],
    [0, 'off'],
    ['0', 'off'],
    [2, 'off'],
    ['on', 'off'],
    [null, undefined],
    [undefined, undefined],
  ])('nt1Status %j is %j', (value, expected) => {
    expect(compatibilityOf(value)).toBe(expected)
  })

  it.each([
    [1, true],
    ['0', true],
    ['false', true],
    [2, true],
    [{}, true],
    [0, false],
    [false, false],
    [null, false],
    [undefined, false],
    ['', false],
  ])('status %j is on: %s', (value, expected) => {
    expect(isSwitchedOn(value)).toBe(expected)
  })
})

describe('share lists', () => {
  const shares = [
    { name: 'a', path: '/a', type: 1 },
    { name: 'b', path: '/b', type: '2' },
    { name: 'c', path: '/c', type: 3 },
    { name: 'd', path: '/d', type: '1' },
    { name: 'e', path: '/e', type: 2 },
  ]
  it('private and public lists keep reply order, compare the kind loosely and leave other kinds out', () => {
    expect(sharesOfKind(shares, 1).map((s) => s.name)).toEqual(['a', 'd'])
    expect(sharesOfKind(shares, 2).map((s) => s.name)).toEqual(['b', 'e'])
  })
})

describe('shown texts', () => {
  it.each([
    ['Nas2024pass1', '************'],
    ['', ''],
  ])('password %j hides as %j', (password, shown) => {
    expect(hiddenPassword(password)).toBe(shown)
  })

  it.each([
    ['10.86.0.1', '\\\\10.86.0.1'],
    ['', '\\\\'],
  ])('address of %j is %j', (host, address) => {
    expect(shareAddress(host)).toBe(address)
  })
})
