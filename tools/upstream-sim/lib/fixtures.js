'use strict';
// Made-up but stable game data. Everything derives from a seed (device
// number, phone number or role id), so repeated calls agree with each other.

const { sha256, rng, randomHex, iconDataURL } = require('./util');

const ROLE_WORDS = ['星河', '长风', '青岚', '夜航', '白鹭', '朝暮', '流光', '远山', '听雨', '晚舟'];
const RANKS = ['见习 III', '新锐 II', '精英 I', '大师 ★3', '宗师 ★12', '传说 ★27'];
const HEROES = ['疾风剑客', '星弧法师', '铁壁守卫', '林间游侠', '夜影刺客', '潮汐歌者', '烈焰枪手'];
const MAPS = ['标准对战', '排位赛', '娱乐模式'];
const SIGN_REWARDS = ['营地币×10', '营地币×20', '经验卡×1', '', '营地币×5', '皮肤碎片×2', '营地币×10'];

// The shop catalogue; weekly gifts may be exchanged once per account.
const SHOP = [
  {
    group_key: '2',
    group_label: '每周兑换',
    gifts: [
      { exchange_pos: 1, package_name: '双倍经验卡', package_desc: '一天内对局经验翻倍', currency: 60, limit: 1 },
      { exchange_pos: 2, package_name: '金币礼包', package_desc: '金币×500', currency: 120, limit: 1 },
      { exchange_pos: 3, package_name: '碎片礼包', package_desc: '皮肤碎片×5', currency: 200, limit: 1 },
    ],
  },
  {
    group_key: '1',
    group_label: '本期兑换',
    gifts: [
      { exchange_pos: 11, package_name: '头像框·星辉', package_desc: '限时头像框 30 天', currency: 300, limit: 0 },
      { exchange_pos: 12, package_name: '回城特效', package_desc: '永久回城特效', currency: 800, limit: 0 },
      { exchange_pos: 13, package_name: '英雄体验卡', package_desc: '任选英雄体验 3 天', currency: 150, limit: 0 },
      { exchange_pos: 14, package_name: '典藏皮肤券', package_desc: '兑换任意典藏皮肤', currency: 99999, limit: 0 },
    ],
  },
];

function userid(seed) {
  const h = sha256('userid:' + seed);
  return String(1000000000 + (parseInt(h.slice(0, 12), 16) % 9000000000));
}

function roles(seed, loginType, count = 2) {
  const next = rng('roles:' + seed);
  const area = loginType === 'wx' ? 2 : 1;
  const out = [];
  for (let i = 0; i < count; i++) {
    out.push({
      game_openid: sha256(`game_openid:${seed}:${i}`).slice(0, 32).toUpperCase(),
      game_roleid: String(100000000 + next(900000000)),
      game_areaid: area,
      game_serverid: 1000 + next(500),
      role_name: ROLE_WORDS[next(ROLE_WORDS.length)] + (i + 1),
      // The second role is the main one, so "first role" and "main role" differ.
      is_main_role: i === Math.min(1, count - 1),
    });
  }
  return out;
}

// What the center server knows about an account right after a login.
function identity(seed, loginType) {
  const uid = userid(seed);
  return {
    openid: sha256('openid:' + seed).slice(0, 32).toUpperCase(),
    userid: uid,
    nickname: '玩家' + uid.slice(-4),
    login_type: loginType,
    roles: roles(seed, loginType),
  };
}

// Fresh credentials for each login.
function credentials() {
  return {
    token: randomHex(16),
    msdktoken: randomHex(16),
    user_key: randomHex(12),
    expires_in: 7776000,
  };
}

function newAccessToken() {
  return 'at_' + randomHex(20);
}

function pad(n) {
  return String(n).padStart(2, '0');
}

function localStamp(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// Battle and sign-in times count back from when the simulator started, so a
// reply reads the same for the whole run, whichever minute it is asked in.
const STARTED = Date.now();

function roleCard(role) {
  const next = rng('card:' + role.game_roleid);
  const now = STARTED;
  const battles = [];
  for (let i = 0; i < 6; i++) {
    const hero = next(HEROES.length);
    battles.push({
      hero_id: 100 + hero,
      desc: HEROES[hero],
      killcnt: next(15),
      deadcnt: next(10),
      assistcnt: next(20),
      map_name: MAPS[next(MAPS.length)],
      dt_event_time: localStamp(new Date(now - (i + 1) * 3600e3 - next(3000) * 1000)),
    });
  }
  const totalHeroes = 120;
  const totalSkins = 480;
  return {
    game_roleid: role.game_roleid,
    role_icon: iconDataURL('icon:' + role.game_roleid),
    role_name: role.role_name,
    job_name: RANKS[next(RANKS.length)],
    game_online: next(3),
    win_rate: (45 + next(200) / 10).toFixed(1) + '%',
    total_count: 500 + next(9000),
    hero_num: 20 + next(totalHeroes - 20),
    total_hero_num: totalHeroes,
    skin_num: 10 + next(200),
    total_skin_num: totalSkins,
    nobility_level: next(9),
    total_grade: 10000 + next(190000),
    battle_list: battles,
  };
}

function rewardLogs(user) {
  const next = rng('rewards:' + user.openid);
  const logs = [];
  const day = new Date(STARTED);
  for (let i = 0; i < 7; i++) {
    const d = new Date(day.getTime() - i * 86400e3);
    const reward = SIGN_REWARDS[(i + next(3)) % SIGN_REWARDS.length];
    logs.push({
      log_date: `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`,
      summary: reward ? '自动签到获得 ' + reward : '',
    });
  }
  return { auto_sign_count: 3 + next(10), logs };
}

function startingCurrency(seed) {
  return 800 + rng('coins:' + seed)(1500);
}

function findGift(pos) {
  for (const g of SHOP) for (const gift of g.gifts) if (gift.exchange_pos === pos) return gift;
  return null;
}

function shopList(user, roleId) {
  const exchanged = user.exchanged[roleId] || {};
  const empty = user.emptyShopGroups || [];
  return {
    game_roleid: roleId,
    user_currency_cnt: user.currency,
    groups: SHOP.map((g) => ({
      group_key: g.group_key,
      group_label: g.group_label,
      gifts: empty.includes(g.group_key) ? [] : g.gifts.map((gift) => ({
        exchange_pos: gift.exchange_pos,
        package_name: gift.package_name,
        package_desc: gift.package_desc,
        package_icon_url: iconDataURL('gift:' + gift.exchange_pos),
        currency: gift.currency,
        exchange_limit: gift.limit,
        exchanged: exchanged[gift.exchange_pos] || 0,
      })),
    })),
  };
}

module.exports = {
  identity,
  credentials,
  newAccessToken,
  roles,
  roleCard,
  rewardLogs,
  startingCurrency,
  findGift,
  shopList,
  localStamp,
};
