'use strict';
// The power service: the two metered search operations.

const { sendJSON, sendDetail, methodNotAllowed, params, text, rng } = require('./util');

// How an unusable account is reported; the node recognises these phrases.
const EXPIRE_REASONS = {
  expired: { status: 503, detail: '该用户的营地Token已过期' },
  not_found: { status: 404, detail: '未找到 xcx_openid 对应的营地Token' },
  random_expired: { status: 503, detail: '随机选取的营地Token已过期' },
  none_available: { status: 503, detail: '暂无可用的营地Token' },
};

const AREAS = ['华东', '华南', '华北', '西南', '东北'];
const NAMES = ['星河', '长风', '青岚', '夜航', '白鹭', '朝暮', '流光', '远山', '听雨', '晚舟'];

function heroRanklist(p) {
  const hero = text(p.hero_id ?? p.heroid ?? p.hero) || '101';
  const adcode = text(p.adcode) || '310000';
  const next = rng(`rank:${hero}:${adcode}`);
  const top = 100000 + next(20000);
  const list = [];
  for (let i = 0; i < 10; i++) {
    list.push({
      rank: i + 1,
      role_name: NAMES[next(NAMES.length)] + next(1000),
      power: top - i * (50 + next(300)),
      area: AREAS[next(AREAS.length)],
    });
  }
  return { hero_id: hero, adcode, title: '英雄战力榜', updated_at: new Date().toISOString(), list };
}

function roleNameInfo(p) {
  const name = text(p.role_name ?? p.rolename ?? p.name) || '星河';
  const next = rng('role:' + name);
  const list = [];
  for (let i = 0, n = 1 + next(3); i < n; i++) {
    list.push({
      role_name: name,
      game_roleid: String(100000000 + next(900000000)),
      area: AREAS[next(AREAS.length)],
      server: `${1 + next(400)}区`,
      level: 1 + next(30),
      heroes: [0, 1, 2].map(() => ({ hero_id: 100 + next(60), power: 1000 + next(15000) })),
    });
  }
  return { role_name: name, list };
}

function createPower(state, center) {
  const routes = {
    '/searchherobyadcode': heroRanklist,
    '/searchrolenameinfo': roleNameInfo,
  };

  function handle(req, res) {
    const build = routes[req.sim.path];
    if (!build) return false;
    if (!['GET', 'POST', 'HEAD'].includes(req.method)) {
      methodNotAllowed(res, ['GET', 'POST']);
      return true;
    }
    const p = params(req);
    const xcx = text(p.xcx_openid);
    const bad = xcx ? state.expired.get(xcx) : EXPIRE_REASONS.none_available;
    if (bad) {
      sendDetail(res, bad.status, bad.detail);
      return true;
    }
    if (state.config.strictXcx && !center.userByXcx(xcx)) {
      sendDetail(res, 404, `${EXPIRE_REASONS.not_found.detail}: ${xcx}`);
      return true;
    }
    sendJSON(res, 200, { code: 0, msg: 'ok', xcx_openid: xcx, data: build(p) });
    return true;
  }

  return { handle };
}

module.exports = { createPower, EXPIRE_REASONS };
