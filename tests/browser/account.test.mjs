// The account detail page in Chromium against the real node (login relay and
// passthrough) and the simulated center server.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { checkA11y, checkLayout, launchBrowser, openAt, settled, shot, signInAs, startAccountStack, toastShows } from './lib/account_pages.mjs';

let stack;
let browser;

before(async () => {
  stack = await startAccountStack();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

// An account known to the center server only: the page needs nothing else.
function centerAccount(xcx, extra = {}) {
  return stack.sim.seedAccount({ xcx_openid: xcx, login_type: 'qq', currency: 1000, ...extra });
}

async function centerGet(user, path) {
  const r = await fetch(stack.sim.centerUrl + path, { headers: { Authorization: 'Bearer ' + user.access_token } });
  return r.json();
}

async function detailPage(query, size = 'phone', opts = {}) {
  const page = await openAt(browser, stack, size, opts);
  await page.goto(stack.node.url('/lookuser' + query));
  await page.locator('#main-view:not(.hidden), #boot-fail:not(.hidden)').first().waitFor();
  return page;
}

const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const close = (page) => page.context().close();

describe('account detail page', () => {
  test('from ?xcx=: the main role first, its role card, other roles on a click, the battles dialog', async () => {
    const u = centerAccount('web_detail_roles', { role_count: 3, nickname: '<b>角色</b>玩家' });
    const [, main, third] = u.roles;
    assert.equal(main.is_main_role, true);
    const page = await detailPage('?xcx=web_detail_roles');
    assert.equal(await page.textContent('#user-name'), '<b>角色</b>玩家');
    assert.equal(await page.locator('#user-name b').count(), 0);
    assert.equal(await page.textContent('#user-type'), 'QQ 登录');
    assert.equal(await page.textContent('#xcx-openid'), 'web_detail_roles');
    assert.equal(await page.textContent('#role-count'), '3 个角色');
    assert.deepEqual((await page.locator('#role-chips .chip').allTextContents()).map((t) => t.trim()), u.roles.map((r) => r.role_name));
    assert.equal(await page.locator(`#role-chips [data-role="${main.game_roleid}"] .dot`).count(), 1);
    assert.equal(await page.locator('#role-chips .dot').count(), 1);
    assert.equal(await page.locator('#role-chips .chip.active').getAttribute('data-role'), main.game_roleid);
    assert.equal(await stored(page, 'vorn_last_xcx'), 'web_detail_roles');

    const card = await centerGet(u, '/api/user/role-card?game_roleid=' + main.game_roleid);
    await page.locator('#role-card .role-name', { hasText: main.role_name }).waitFor();
    const stats = await page.locator('#role-card .stat').allTextContents();
    assert.deepEqual(stats, [
      card.win_rate + '胜率',
      card.total_count.toLocaleString('en-US') + '总场次',
      `${card.hero_num} / ${card.total_hero_num}英雄`,
      `${card.skin_num} / ${card.total_skin_num}皮肤`,
      `V${card.nobility_level}贵族`,
      card.total_grade.toLocaleString('en-US') + '战力',
    ]);
    assert.equal((await page.textContent('[data-action="battle"]')).trim(), `最近战绩（${card.battle_list.length}） ›`);
    await page.waitForFunction(() => /^当前 [\d,]+ 营地币$/.test(document.getElementById('shop-sub').textContent));
    assert.equal(await stored(page, 'vorn_role'), main.game_roleid);
    await shot(page, 'detail-roles', 'phone');

    await page.click(`#role-chips [data-role="${third.game_roleid}"]`);
    await page.locator('#role-card .role-name', { hasText: third.role_name }).waitFor();
    assert.equal(await stored(page, 'vorn_role'), third.game_roleid);

    await page.click('[data-action="battle"]');
    assert.equal(await page.textContent('#modal-title'), '最近战绩');
    const thirdCard = await centerGet(u, '/api/user/role-card?game_roleid=' + third.game_roleid);
    const battles = page.locator('#modal-body .battle');
    assert.equal(await battles.count(), thirdCard.battle_list.length);
    const b0 = thirdCard.battle_list[0];
    assert.equal(await battles.first().locator('.battle-hero').textContent(), b0.desc);
    assert.equal(await battles.first().locator('.battle-kda').textContent(), `${b0.killcnt} / ${b0.deadcnt} / ${b0.assistcnt}`);
    assert.equal(await battles.first().locator('.battle-sub').textContent(), `${b0.map_name} · ${b0.dt_event_time.replace('T', ' ').slice(0, 16)}`);
    // Portraits come from the game's image host, which is out of reach here: hidden, not broken.
    await page.waitForFunction(() => [...document.querySelectorAll('#modal-body .hero-img')].every((i) => i.classList.contains('hidden')));
    await shot(page, 'detail-battles', 'phone');
    // The only request leaving the node is for those portraits.
    const outside = page.errors.filter((e) => e.startsWith('outside request: '));
    assert.ok(outside.includes(`outside request: https://game.gtimg.vorn.example/images/yxzj/img201606/heroimg/${b0.hero_id}/${b0.hero_id}.jpg`));
    assert.deepEqual(page.errors.filter((e) => !/^outside request: https:\/\/game\.gtimg\.vorn\.example\/images\/yxzj\/img201606\/heroimg\/\d+\/\d+\.jpg$/.test(e)), []);
    await close(page);
  });

  test('from the remembered device number: the remembered role, else the main role, else the first; no roles at all', async () => {
    const u = centerAccount('web_detail_remember', { role_count: 3 });
    let page = await detailPage('', 'phone', { storage: { vorn_last_xcx: 'web_detail_remember', vorn_role: u.roles[2].game_roleid } });
    assert.equal(await page.textContent('#xcx-openid'), 'web_detail_remember');
    assert.equal(await page.locator('#role-chips .chip.active').getAttribute('data-role'), u.roles[2].game_roleid);
    await close(page);

    page = await detailPage('?xcx=web_detail_remember', 'phone', { storage: { vorn_role: 'no-such-role' } });
    assert.equal(await page.locator('#role-chips .chip.active').getAttribute('data-role'), u.roles[1].game_roleid);
    await close(page);

    const plain = centerAccount('web_detail_nomain', { role_count: 2, main_role: -1 });
    page = await detailPage('?xcx=web_detail_nomain');
    assert.equal(await page.locator('#role-chips .chip.active').getAttribute('data-role'), plain.roles[0].game_roleid);
    await close(page);

    centerAccount('web_detail_noroles', { roles: [] });
    page = await detailPage('?xcx=web_detail_noroles');
    assert.equal(await page.textContent('#role-count'), '');
    assert.equal(await page.locator('#role-chips .chip').count(), 0);
    assert.equal(await page.textContent('#role-card'), '暂无角色信息');
    assert.equal(await page.textContent('#shop-sub'), '暂无角色');
    await shot(page, 'detail-no-roles', 'phone');
    await close(page);
  });

  test('sign-in log: the count, and at most the 5 newest entries in the dialog', async () => {
    const u = centerAccount('web_detail_logs');
    const logs = await centerGet(u, '/api/user/reward-logs');
    assert.ok(logs.logs.length > 5);
    const page = await detailPage('?xcx=web_detail_logs');
    await page.locator('#logs-sub', { hasText: '最新 5 条记录' }).waitFor();
    assert.equal(await page.textContent('#sign-count'), String(logs.auto_sign_count));
    await page.click('[data-action="logs"]');
    assert.equal(await page.textContent('#modal-title'), '签到日志');
    const rows = await page.locator('#modal-body .log-list > li').allTextContents();
    assert.deepEqual(rows, logs.logs.slice(0, 5).map((e) => e.log_date + (e.summary || '无奖励记录')));
    await shot(page, 'detail-logs', 'phone');
    await close(page);
  });

  test('shop: the weekly and period sheets, gifts out of reach, a confirmed exchange, a refused one; an empty weekly sheet', async () => {
    centerAccount('web_detail_shop', { currency: 1000 });
    const exchanges = () => stack.sim.state.log.filter((e) => e.server === 'center' && e.path === '/api/shop/exchange').length;
    const spent = exchanges();
    const page = await detailPage('?xcx=web_detail_shop');
    await page.locator('#shop-sub', { hasText: '当前 1,000 营地币' }).waitFor();
    assert.equal(await page.textContent('#coin-count'), '1,000');
    await page.click('[data-action="shop"]');
    assert.equal(await page.textContent('#modal-title'), '兑换商城');
    assert.equal(await page.textContent('.sheet-tab.active'), '本周兑换');
    const week = page.locator('[data-panel="week"]');
    const period = page.locator('[data-panel="period"]');
    assert.equal(await week.locator('.gift').count(), 3);
    assert.equal(await period.isVisible(), false);
    await shot(page, 'detail-shop-week', 'phone');

    await page.click('[data-sheet="period"]');
    assert.equal(await period.isVisible(), true);
    assert.equal(await period.locator('.gift').count(), 4);

    // A gift the balance cannot cover is off, with the reason beside it.
    const gift = (name) => period.locator('.gift', { hasText: name });
    assert.ok(await gift('典藏皮肤券').locator('[data-action="exchange"]').isDisabled());
    assert.equal(await gift('典藏皮肤券').locator('.gift-short').textContent(), '营地币不足，还差 98,999');
    assert.equal(await gift('回城特效').locator('.gift-short').count(), 0);
    await shot(page, 'detail-shop-short', 'phone');

    // Nothing is spent before a confirmation naming the gift and its price;
    // either answer comes back to the sheet the user was on.
    await gift('头像框·星辉').locator('[data-action="exchange"]').click();
    assert.equal(await page.textContent('#modal-title'), '确认兑换');
    assert.equal(await page.textContent('#modal .confirm-text'), '用 300 营地币兑换「头像框·星辉」？兑换后营地币不退回。');
    await checkA11y(page, 'shop confirmation');
    await shot(page, 'detail-shop-confirm', 'phone');
    await page.click('#modal [data-confirm="no"]');
    assert.equal(await page.textContent('#modal-title'), '兑换商城');
    assert.equal(await page.textContent('.sheet-tab.active'), '本期兑换');
    assert.equal(exchanges(), spent);

    await gift('头像框·星辉').locator('[data-action="exchange"]').click();
    await page.click('#modal [data-confirm="yes"]');
    await toastShows(page, '兑换成功：头像框·星辉');
    await page.locator('.shop-balance strong', { hasText: '700' }).waitFor();
    assert.equal(await page.textContent('#coin-count'), '700');
    assert.equal(exchanges(), spent + 1);
    // The redrawn dialog keeps the sheet, and the new balance puts one more gift out of reach.
    assert.equal(await page.textContent('.sheet-tab.active'), '本期兑换');
    assert.equal(await gift('回城特效').locator('.gift-short').textContent(), '营地币不足，还差 100');

    // A refusal from the center server still reaches the page.
    await page.click('[data-sheet="week"]');
    for (let i = 0; i < 2; i++) {
      await week.locator('.gift', { hasText: '双倍经验卡' }).locator('[data-action="exchange"]').click();
      await page.click('#modal [data-confirm="yes"]');
      if (i === 0) await toastShows(page, '兑换成功：双倍经验卡');
    }
    await toastShows(page, '本周已兑换过该商品', { kind: 'error' });
    assert.equal(await week.locator('[data-action="exchange"]:disabled').count(), 0);
    await shot(page, 'detail-shop-failed', 'phone');
    await close(page);

    centerAccount('web_detail_noweek', { empty_shop_groups: ['2'] });
    const p2 = await detailPage('?xcx=web_detail_noweek', 'desktop');
    await p2.locator('#shop-sub', { hasText: '营地币' }).waitFor();
    await p2.click('[data-action="shop"]');
    assert.equal(await p2.textContent('.sheet-tab.active'), '本期兑换');
    await p2.click('[data-sheet="week"]');
    assert.equal(await p2.textContent('[data-panel="week"]'), '暂无可兑换商品');
    await shot(p2, 'detail-shop-empty-week', 'desktop');
    await close(p2);
  });

  test('start-up failures: no device number, an unbound one, an expired one', async () => {
    const cases = [
      ['', '没有拿到账号设备号：请从账号管理页点「详情」进入，或先在单账号登录页登录一个账号', 'detail-fail-none'],
      // worded for a visitor, who has no management page
      ['?xcx=web_detail_unknown', '该账号未绑定登录信息，请重新登录该账号', 'detail-fail-unbound'],
      ['?xcx=web_detail_expired', '该账号登录已过期，请重新登录该账号', 'detail-fail-expired'],
    ];
    centerAccount('web_detail_expired');
    stack.sim.expire({ xcx_openid: 'web_detail_expired' });
    for (const [query, text, name] of cases) {
      const page = await detailPage(query);
      assert.equal(await page.textContent('#boot-text'), '账号数据加载失败');
      assert.equal(await page.textContent('#boot-fail'), text);
      // a visitor is not offered the way to the account list
      await page.waitForLoadState('networkidle');
      assert.equal(await page.isVisible('#boot-back'), false);
      assert.equal(await page.getAttribute('#boot-single', 'href'), './single_login?switch=1');
      assert.equal(await page.isVisible('#boot-spinner'), false);
      assert.equal(await page.isVisible('#main-view'), false);
      await shot(page, name, 'phone');
      await close(page);
    }
  });

  test('a login that expires after start-up switches to the expired view', async () => {
    const u = centerAccount('web_detail_later', { role_count: 2 });
    const page = await detailPage('?xcx=web_detail_later');
    await page.locator('#role-card .role-name').waitFor();
    stack.sim.expire({ xcx_openid: 'web_detail_later' });
    await page.click(`#role-chips [data-role="${u.roles[0].game_roleid}"]`);
    await page.locator('#boot-fail', { hasText: '该账号登录已过期，请重新登录该账号' }).waitFor();
    assert.equal(await page.isVisible('#main-view'), false);
    assert.equal(await page.locator('#modal.open').count(), 0);
    await shot(page, 'detail-expired-later', 'phone');
    await close(page);
  });

  test('忘记此账号 forgets the device number after confirmation and goes to the single-login page', async () => {
    centerAccount('web_detail_out');
    const page = await detailPage('?xcx=web_detail_out');
    assert.equal(await page.textContent('#account-forget'), '忘记此账号');
    await page.click('#account-forget');
    assert.equal(await page.textContent('#modal-title'), '忘记此账号');
    assert.match(await page.textContent('#modal .confirm-text'), /不会被删除/);
    await page.click('#modal [data-confirm="no"]');
    assert.equal(await stored(page, 'vorn_last_xcx'), 'web_detail_out');
    await page.click('#account-forget');
    await page.click('#modal [data-confirm="yes"]');
    await page.waitForURL(/\/single_login\?switch=1$/);
    assert.equal(await stored(page, 'vorn_last_xcx'), null);
    await close(page);
  });

  test('the way back to the account list shows for a signed-in node user only', async () => {
    centerAccount('web_detail_back');
    for (const size of ['phone', 'desktop']) {
      const visitor = await detailPage('?xcx=web_detail_back', size);
      await visitor.waitForLoadState('networkidle');
      assert.equal(await visitor.isVisible('#back-list'), false);
      await shot(visitor, 'detail-visitor', size);
      assert.deepEqual(visitor.errors, []);
      await close(visitor);

      const member = await openAt(browser, stack, size);
      await signInAs(member, stack, 'user1');
      await member.goto(stack.node.url('/lookuser?xcx=web_detail_back'));
      await member.locator('#back-list:not(.hidden)').waitFor();
      assert.equal(await member.textContent('#back-list'), '返回账号管理');
      assert.equal(await member.getAttribute('#back-list', 'href'), './batch_login');
      await checkLayout(member, 'detail signed in');
      await shot(member, 'detail-member', size);
      // and on a failed start, too
      await member.goto(stack.node.url('/lookuser?xcx=web_detail_unknown'));
      await member.locator('#boot-back:not(.hidden)').waitFor();
      await close(member);
    }
  });

  for (const size of ['phone', 'desktop']) {
    test(`no serious accessibility or layout faults at the ${size} size, with and without the shop dialog`, async () => {
      centerAccount('web_detail_axe', { role_count: 3 });
      const page = await detailPage('?xcx=web_detail_axe', size);
      await page.locator('#role-card .role-name').waitFor();
      await page.locator('#shop-sub', { hasText: '当前' }).waitFor();
      await settled(page);
      await checkA11y(page, 'detail');
      await checkLayout(page, 'detail');
      await shot(page, 'detail', size);
      await page.click('[data-action="shop"]');
      await settled(page);
      await checkA11y(page, 'detail');
      await checkLayout(page, 'detail');
      await shot(page, 'detail-shop', size);
      // a gift out of reach, and the confirmation before coins are spent
      await page.click('[data-sheet="period"]');
      await checkA11y(page, 'detail shop, gifts out of reach');
      await shot(page, 'detail-shop-period', size);
      await page.locator('.gift', { hasText: '头像框·星辉' }).locator('[data-action="exchange"]').click();
      await settled(page);
      await checkA11y(page, 'detail shop confirmation');
      await checkLayout(page, 'detail shop confirmation');
      await shot(page, 'detail-shop-confirm', size);
      const failed = await detailPage('?xcx=web_detail_unknown', size);
      await settled(failed);
      await checkA11y(failed, 'detail');
      await checkLayout(failed, 'detail');
      await close(failed);
      await close(page);
    });
  }
});
